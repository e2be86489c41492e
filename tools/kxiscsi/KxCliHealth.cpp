// health: each volume's verdict as a monitoring system takes it. The first line of stdout is the
// summary ("ISCSI WARNING - 1 degraded (iqn.x), 1 healthy | healthy=1 degraded=1 failed=0
// unknown=0"), a line per volume follows, and the exit status is the verdict's: 0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN, for every way the run ends.
#include <string>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliOptions.h"
#include "KxCliPluginApi.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

int statusOf(KxVerdict verdict) {
    switch (verdict) {
    case KxVerdictHealthy:
        return kHealthOk;
    case KxVerdictDegraded:
        return kHealthWarning;
    case KxVerdictFailed:
        return kHealthCritical;
    case KxVerdictUnknown:
        break;
    }
    return kHealthUnknown;
}

// An UNKNOWN answer: why, as the first line and in JSON.
void unknown(const Invocation& inv, Outcome& outcome, const std::string& why) {
    outcome.lines.insert(outcome.lines.begin(), monitoringHead(inv) + " UNKNOWN - " + why);
    outcome.fields["status"] = statusName(kHealthUnknown);
    outcome.exitStatus = kHealthUnknown;
}

}  // namespace

std::string monitoringHead(const Invocation& inv) {
    return inv.command == "doctor" ? "ISCSI DOCTOR" : "ISCSI";
}

const char* statusName(int status) {
    switch (status) {
    case kHealthOk:
        return "OK";
    case kHealthWarning:
        return "WARNING";
    case kHealthCritical:
        return "CRITICAL";
    default:
        break;
    }
    return "UNKNOWN";
}

int weight(int status) {
    switch (status) {
    case kHealthCritical:
        return 3;
    case kHealthWarning:
        return 2;
    case kHealthUnknown:
        return 1;
    default:
        break;
    }
    return 0;
}

Outcome runHealth(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const Answer<KxStatusReport> answer = plugin.status(iqn);
    Outcome outcome;
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    if (answer.served == Served::Older) {
        return Outcome::failed(kExitUnavailable,
                               "the plug-in " + plugin.path() + " is older than KXISCSI_1.3, which health needs");
    }
    const KxStatusReport& s = answer.report;
    // The verdicts come from sysfs and device-mapper: a status that could not list the node records
    // still judged every volume.
    if (!s.sessionsRead) {
        takeReport(answer, outcome);
        return outcome;
    }
    outcome.notes = s.notes;
    std::vector<KxVolumeHealth> volumes = s.volumes;
    if (!iqn.empty() && volumes.empty()) {
        KxVolumeHealth missing;
        missing.target = iqn;
        missing.verdict = KxVerdictFailed;
        missing.why = "no session of the target: it is not attached";
        volumes.push_back(missing);
    }
    int worst = kHealthOk;
    int counts[4] = {0, 0, 0, 0};  // by verdict
    std::vector<std::string> named[4];
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::string> lines;
    for (const KxVolumeHealth& volume : volumes) {
        const int status = statusOf(volume.verdict);
        if (weight(status) > weight(worst)) worst = status;
        ++counts[volume.verdict];
        named[volume.verdict].push_back(volume.target);
        std::string line = volume.target + " " + verdictName(volume.verdict) + ": " +
                           std::to_string(activePaths(volume)) + " of " + std::to_string(volume.paths.size()) +
                           " paths active";
        if (!volume.why.empty()) line += "; " + volume.why;
        lines.push_back(line);
        list.push_back(volumeJson(volume));
    }
    std::vector<std::string> parts;
    for (KxVerdict verdict : {KxVerdictFailed, KxVerdictDegraded, KxVerdictUnknown}) {
        if (counts[verdict] == 0) continue;
        parts.push_back(std::to_string(counts[verdict]) + " " + verdictName(verdict) + " (" +
                        kxtk::join(named[verdict], ", ") + ")");
    }
    if (counts[KxVerdictHealthy] > 0) parts.push_back(std::to_string(counts[KxVerdictHealthy]) + " healthy");
    const std::string summary = volumes.empty() ? "no iSCSI volume on this host" : kxtk::join(parts, ", ");
    const std::string perf = "healthy=" + std::to_string(counts[KxVerdictHealthy]) +
                             " degraded=" + std::to_string(counts[KxVerdictDegraded]) +
                             " failed=" + std::to_string(counts[KxVerdictFailed]) +
                             " unknown=" + std::to_string(counts[KxVerdictUnknown]);
    outcome.lines.push_back(std::string("ISCSI ") + statusName(worst) + " - " + summary + " | " + perf);
    outcome.lines.insert(outcome.lines.end(), lines.begin(), lines.end());
    outcome.fields = {{"status", statusName(worst)}, {"summary", summary}, {"volumes", list}};
    outcome.exitStatus = worst;
    return outcome;
}

void settleHealth(const Invocation& inv, Outcome& outcome) {
    if (inv.command != "health" && inv.command != "doctor") return;
    if (outcome.stop.signal != 0) {
        unknown(inv, outcome, "stopped by a signal");
        return;
    }
    // A command that judged what it could read has its status already (a doctor whose records
    // could not be read, but found a file system that the next boot will not mount).
    if (outcome.status != kExitOk && outcome.exitStatus < 0) unknown(inv, outcome, outcome.failure.message);
}

}  // namespace kxcli
