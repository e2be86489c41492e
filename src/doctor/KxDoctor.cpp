// KxExamineHost: the host and each attached volume read once, then examined (KxDoctor.h).
#include <map>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxHostConfig.h>
#include <kxplatform/KxStorageTree.h>

#include "KxBootVolume.h"
#include "KxDoctor.h"
#include "KxFrame.h"
#include "KxNodeRecords.h"
#include "KxVolumeHealth.h"
#include "KxVolumeOptions.h"
#include "KxVolumeView.h"

using namespace kxiscsi::detail;

namespace {

// The file systems mounted on the target's disks and on what is built on them.
std::vector<Mounted> MountsOf(const std::vector<KxIscsiSession>& sessions, const std::vector<KxMount>& mounts) {
    std::vector<Mounted> found;
    const StackView stack(DisksOf(sessions));
    auto add = [&found, &mounts](const KxBlockDevice& block, const std::string& device) {
        for (const std::string& point : MountPointsOf(block, mounts)) found.push_back({device, point});
    };
    for (const auto& [name, disk] : stack.disks()) add(disk, "/dev/" + name);
    for (const StackedDevice& device : stack.stacked()) add(device.block, PathOf(device.block));
    return found;
}

}  // namespace

KxDoctorReport KxExamineHost(const char* iqn, const KxVolumeOptions& given) {
    Frame frame("KxExamineHost");
    KxDoctorReport report;
    KxVolumeOptions options;
    Fault error;
    if (!ReadOptions(given, options, error)) return Failed(frame, "Examination", report, error);
    if (!frame.OsSupported()) {
        return Failed(frame, "Examination", report,
                      Failure("Currently not supported for this OS.", {"os-unsupported"}));
    }
    const std::string only = iqn != nullptr ? iqn : "";

    DoctorFacts facts;
    facts.allSessions = KxStorageTree::iscsiSessions();
    std::map<std::string, std::vector<KxIscsiSession>> byTarget;
    std::vector<KxIscsiSession> examined;
    for (const KxIscsiSession& session : facts.allSessions) {
        if (!only.empty() && session.target != only) continue;
        byTarget[session.target].push_back(session);
        examined.push_back(session);
    }
    std::vector<KxVolumeHealth> health =
        VolumeHealth(examined, examined.empty() ? MultipathView() : ReadMultipathView(frame));
    MarkBootVolumes(frame, examined, StackView(DisksOf(examined)), health);
    const std::vector<KxMount> mounts = KxStorageTree::mounts();
    facts.recordsRead = ListNodeRecords(frame, facts.allRecords, error);
    facts.fstabError = KxHostConfig::fstab(facts.fstab);
    for (const KxVolumeHealth& volume : health) {
        VolumeFacts one;
        one.target = volume.target;
        one.sessions = byTarget[volume.target];
        one.health = volume;
        one.mounts = MountsOf(one.sessions, mounts);
        for (const NodeRecord& record : facts.allRecords) {
            if (record.target == volume.target) one.records.push_back(record);
        }
        facts.volumes.push_back(std::move(one));
    }

    report.findings = HostFindings(frame, facts, report.initiatorNames);
    MultipathConfigOnce config(frame);
    for (const VolumeFacts& volume : facts.volumes) {
        std::vector<KxFinding> found = VolumeFindings(frame, facts, volume, config);
        report.findings.insert(report.findings.end(), found.begin(), found.end());
    }
    if (!only.empty() && facts.volumes.empty()) {
        report.notes.push_back("target " + only + " has no session on this host: only the host was examined");
    }
    int problems = 0;
    for (const KxFinding& finding : report.findings) {
        if (finding.verdict != KxFindingOk) {
            ++problems;
            frame.Log(0, "%s %s: %s.", finding.check.c_str(), finding.subject.c_str(), finding.text.c_str());
        }
    }
    frame.Log(0, "Examined: %d findings, %d to act on.", static_cast<int>(report.findings.size()), problems);
    if (!facts.recordsRead) return Failed(frame, "Examination", report, error);
    report.ok = true;
    return report;
}
