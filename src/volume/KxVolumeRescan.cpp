// Rescanning a live volume: each disk's size and new LUNs, then the multipath maps.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxCallRecorder.h"
#include "KxDiskWait.h"
#include "KxFrame.h"
#include "KxNodeSteps.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeErrors.h"
#include "KxVolumeOptions.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

namespace {

using namespace kxiscsi::detail;

const char* const kNotGrown =
    "file systems are not grown: one on a grown device keeps its size until its own tool grows it";

std::string Bytes(std::uint64_t size) {
    return std::to_string(size) + " bytes";
}

// A disk or a map as one look saw it, by its kernel name.
struct Seen {
    std::string name;  // "sdb", "dm-0"
    std::string device;
    std::string lun;     // a disk's H:C:T:L
    std::string dmName;  // a map's name
    std::uint64_t size = 0;
    std::vector<std::string> paths;  // a map's slaves
};

// The disks of `sessions` (in session and LUN order) and the multipath maps over them.
struct Look {
    std::vector<Seen> disks;
    std::vector<Seen> maps;
};

Look LookAt(const std::vector<KxIscsiSession>& sessions) {
    Look look;
    for (const KxIscsiSession& session : sessions) {
        for (const KxScsiLun& lun : session.luns) {
            KxBlockDevice block;
            if (lun.disk.empty() || !KxStorageTree::blockDevice(lun.disk, block, KxBlockSize)) continue;
            look.disks.push_back({lun.disk, "/dev/" + lun.disk, lun.hctl, "", block.sizeBytes, {}});
        }
    }
    const StackView stack(DisksOf(sessions));
    for (const StackedDevice& device : stack.stacked()) {
        if (KindOf(device.block) != DeviceKind::Multipath) continue;
        const KxBlockDevice& block = device.block;
        look.maps.push_back({block.name, PathOf(block), "", block.dmName, block.sizeBytes, block.slaves});
    }
    return look;
}

// What a map's paths show of its size, read now.
struct PathSizes {
    std::uint64_t common = 0;        // the size every path shows; 0 when they differ (or none shows one)
    std::uint64_t most = 0;          // the largest of them
    int atMost = 0;                  // how many paths show it
    std::vector<std::string> shown;  // "/dev/sdb 2147483648 bytes", each path
};

PathSizes SizesOf(const Seen& map) {
    PathSizes sizes;
    std::set<std::uint64_t> distinct;
    std::vector<std::uint64_t> each;
    for (const std::string& path : map.paths) {
        KxBlockDevice block;
        const std::uint64_t size = KxStorageTree::blockDevice(path, block, KxBlockSize) ? block.sizeBytes : 0;
        distinct.insert(size);
        each.push_back(size);
        sizes.shown.push_back("/dev/" + path + " " + Bytes(size));
    }
    if (!each.empty()) sizes.most = *std::max_element(each.begin(), each.end());
    sizes.atMost = static_cast<int>(std::count(each.begin(), each.end(), sizes.most));
    if (distinct.size() == 1) sizes.common = *distinct.begin();
    return sizes;
}

// One rescan: each step returns false once the call has failed (the report then says why).
class Rescan {
public:
    Rescan(Frame& frame, const char* portal, const Portal& given, const char* iqn, const KxVolumeOptions& options,
           KxRescanReport& report)
        : m_frame(frame),
          m_portal(portal),
          m_given(given),
          m_iqn(iqn),
          m_options(options),
          m_report(report),
          m_recorder(options.check) {}

    // What the rescan did, as values: its steps into the report's actions, and where the host asks
    // for it into its call record.
    void Record(unsigned long long mark) {
        m_report.actions = m_recorder.texts();
        m_recorder.WriteTo(m_options.record, m_report.ok, m_report.error, mark);
    }

    // The target's sessions through the portal (allPortals: all of them) that are logged in.
    bool ChooseSessions() {
        const std::vector<KxIscsiSession> all = KxStorageTree::iscsiSessionsOf(m_iqn);
        const std::vector<KxIscsiSession> through = SessionsOf(all, m_iqn, m_options.allPortals ? nullptr : &m_given);
        if (through.empty()) return NoSession(all);
        for (const KxIscsiSession& session : through) {
            // A session in recovery would hold every scan of it until it comes back or times out;
            // a kernel before 2.6.25 keeps no state, and its sessions are taken as they are.
            if (!session.state.empty() && session.state != "LOGGED_IN") {
                m_frame.Log(0, "Session %d of [%s] is %s: not rescanned.", session.sid, m_iqn.c_str(),
                            session.state.c_str());
                m_report.notes.push_back("session " + std::to_string(session.sid) + " is " + session.state +
                                         ": not rescanned");
                continue;
            }
            m_sessions.push_back(session);
        }
        if (m_sessions.empty()) {
            return Fail(Failure("no session of target " + m_iqn + Through() + " is logged in", {"rescan-recovery"}));
        }
        m_before = LookAt(m_sessions);
        m_daemons = FindStackDaemons();
        return true;
    }

    static KxAction RescanStep(const KxIscsiSession& session) {
        const std::string sid = std::to_string(session.sid);
        return Step(KxActionRescan, "rescan session " + sid, session.target, PortalText(PortalOf(session)),
                    IfaceOf(session), sid);
    }

    // What a real run would do, and nothing else: every run here is read-only.
    void Check() {
        for (const KxIscsiSession& session : m_sessions) {
            m_recorder.Made(RescanStep(session));
        }
        for (const Seen& map : m_before.maps) JudgeMap(map, nullptr);
        m_report.notes.push_back("check: nothing was rescanned or resized; the sizes are those of now");
        Report(m_before);
        // A rescan would be run in any case.
        m_report.changed = true;
    }

    // Each session: its disks' sizes and its host's LUNs. `iscsiadm -m session -r SID --rescan`
    // changes no node record (it writes the SCSI devices' rescan files and the host's scan file,
    // which the kernel serialises itself), so it runs without the host lock that guards the node
    // database, and beside another caller's logon or discovery.
    bool RescanSessions() {
        if (!ToolPresent(m_frame, kIscsiadm)) return Fail(ToolMissing(kIscsiadm));
        for (const KxIscsiSession& session : m_sessions) {
            const std::string sid = std::to_string(session.sid);
            m_frame.Log(0, "Rescanning session %d of [%s].", session.sid, m_iqn.c_str());
            const std::string command = std::string(kIscsiadm) + " -m session -r " + sid + " --rescan";
            std::string out;
            std::string err;
            const int result = m_recorder.Run(m_frame, RescanStep(session), command, out, err);
            if (result != 0) {
                LogRunFailure(m_frame, command, err);
                Report(LookAt(m_sessions));
                return Fail(IscsiadmFailure("the rescan of session " + sid + " of " + m_iqn + " failed", result, err));
            }
            m_recorder.Made(RescanStep(session));
        }
        return true;
    }

    // A size is the kernel's as soon as the rescan returns; a new LUN's disk comes through sd,
    // udev and multipathd after it. Waits for those, and until every path of each map shows the
    // same size, as far as the rescan reaches: a path through a session that was not rescanned
    // keeps the size it had.
    bool WaitForDevices(KxStorageEvents& events, std::int64_t start) {
        std::set<int> sids;
        for (const KxIscsiSession& session : m_sessions) sids.insert(session.sid);
        DiskWait wait(m_frame, m_iqn, [&sids](const KxIscsiSession& session) { return sids.count(session.sid) != 0; },
                      {});
        const WaitEnd ended =
            kxiscsi::detail::WaitForDisks(m_frame, events, wait, start, m_options.waitSeconds,
                                          [&](Missing& gaps, int& count) { SameSizes(wait.sessions(), gaps, count); });
        if (!ended.there) {
            Report(LookAt(wait.sessions()));
            return Fail(Failure("after the rescan of " + m_iqn + ", its devices were not all there after " +
                                    ended.after + ": " + ended.missing,
                                {"rescan-late"}));
        }
        m_sessions = wait.sessions();
        return true;
    }

    // Each map whose paths all show a larger size than it has grows to it, through multipathd.
    bool ResizeMaps(KxStorageEvents& events) {
        for (const Seen& map : LookAt(m_sessions).maps) {
            if (!JudgeMap(map, &events)) return false;
        }
        return true;
    }

    void Succeed() {
        const Look after = LookAt(m_sessions);
        Report(after);
        for (const KxRescanDevice& device : m_report.devices) {
            if (device.sizeBefore != device.sizeAfter) m_report.changed = true;
        }
        m_frame.Log(0, "Rescanned [%s]: %s.", m_iqn.c_str(), m_report.changed ? "sizes or LUNs changed" : "no change");
        m_report.ok = true;
    }

    bool check() const { return m_options.check; }

    bool Fail(Fault error) {
        m_report.notes.push_back(kNotGrown);
        Failed(m_frame, "Rescan", m_report, error, m_recorder);
        return false;
    }

private:
    std::string Through() const { return m_options.allPortals ? "" : " through portal " + m_portal; }

    bool NoSession(const std::vector<KxIscsiSession>& all) {
        std::vector<std::string> elsewhere;
        for (const KxIscsiSession& session : all) {
            const std::string portal = PortalText(PortalOf(session));
            if (std::find(elsewhere.begin(), elsewhere.end(), portal) == elsewhere.end()) elsewhere.push_back(portal);
        }
        return Fail(Failure(
            "target " + m_iqn + " has no session" + Through(),
            elsewhere.empty() ? Next{"rescan-no-session"} : Next{"rescan-elsewhere", {kxtk::join(elsewhere, ", ")}}));
    }

    // During the wait: every path of each map, as far as the rescanned sessions reach, shows one
    // size. `count` grows with each path that shows the largest.
    void SameSizes(const std::vector<KxIscsiSession>& sessions, Missing& gaps, int& count) {
        const std::vector<std::string> reached = DisksOf(sessions);
        for (const Seen& map : LookAt(sessions).maps) {
            Seen within = map;
            within.paths.clear();
            for (const std::string& path : map.paths) {
                if (std::find(reached.begin(), reached.end(), path) != reached.end()) within.paths.push_back(path);
            }
            const PathSizes sizes = SizesOf(within);
            count += sizes.atMost;
            if (sizes.common == 0 && !within.paths.empty()) {
                gaps.Add("the paths of " + map.device + " do not all show the same size yet (" +
                         kxtk::join(sizes.shown, ", ") + ")");
            }
        }
    }

    // What is to become of one map: grown through multipathd when every path shows a larger
    // size than it has (with check, where there are no `events` to wait on: only written as an
    // action), else a note says why it keeps its size. False when multipathd's resize failed, or
    // the map did not grow after it.
    bool JudgeMap(const Seen& map, KxStorageEvents* events) {
        const PathSizes sizes = SizesOf(map);
        const std::string name = map.dmName.empty() ? map.name : map.dmName;
        if (sizes.common == 0) {
            if (sizes.most > map.size) {
                m_report.notes.push_back("map " + name + " keeps its size of " + Bytes(map.size) +
                                         ": its paths do not all show the same size (" + kxtk::join(sizes.shown, ", ") +
                                         "); a path whose session was not " +
                                         "rescanned keeps its old size, a rescan through every portal reaches it");
            }
            return true;
        }
        if (sizes.common < map.size) {
            m_report.notes.push_back("map " + name + " is left at " + Bytes(map.size) + ": its paths show " +
                                     Bytes(sizes.common) + ", less than the map (a shrunk LUN cuts off what lies " +
                                     "beyond its end)");
            return true;
        }
        if (sizes.common == map.size) return true;
        if (!m_daemons.client) {
            m_report.notes.push_back("map " + name + " keeps its size of " + Bytes(map.size) + " (its paths show " +
                                     Bytes(sizes.common) + "): multipathd does not run here to resize it; reload " +
                                     "its table with the new size through device-mapper, or resize it through " +
                                     "multipathd once that runs");
            return true;
        }
        const KxAction action = Step(KxActionResizeMap, "resize map " + name, m_iqn, {}, {}, name);
        if (events == nullptr) {
            m_recorder.Made(action);
            return true;
        }
        m_frame.Log(0, "Resizing map [%s]: its paths show %llu bytes, the map %llu.", name.c_str(),
                    static_cast<unsigned long long>(sizes.common), static_cast<unsigned long long>(map.size));
        const std::string command = std::string(kMultipathd) + " resize map " + QuoteArg(name);
        std::string out;
        std::string err;
        const unsigned long long mark = KxProcess::runMark();
        const int result = RunTool(m_frame, command, out, err);
        // multipathd's client prints its daemon's answer, "ok" or "fail", and exits 1 on "fail".
        if (result == 0 && kxtk::trim(out) == "ok") return Resized(map, name, sizes.common, action, mark, *events);
        const std::string why = err.empty() ? out : err;
        LogRunFailure(m_frame, command, why);
        m_recorder.Failed(action, mark);
        Report(LookAt(m_sessions));
        const std::string answer = UnknownCommand(result, out);
        if (!answer.empty()) {
            return Fail(Failure("this multipathd has no resize command (multipath-tools before 0.4.9): map " + name +
                                    " keeps its size of " + Bytes(map.size) + " (its paths show " +
                                    Bytes(sizes.common) + "); multipathd answered " + answer,
                                {"resize-no-command"}));
        }
        return Fail(ToolFailure("multipathd could not resize map " + name, result, why, {"resize-refused"}));
    }

    // How a multipathd without the command answered `resize map`; empty for any other answer. The
    // command came with multipath-tools 0.4.9. A multipathd answers a command it does not know
    // with its command reference, its version on the first line; one before 0.4.9 takes no
    // command as arguments at all: it starts as a daemon, and its parent exits quietly.
    static std::string UnknownCommand(int result, const std::string& out) {
        if (result != 0) return {};
        if (kxtk::trim(out).empty()) return "nothing";
        if (out.find("CLI commands reference:") != std::string::npos) {
            return "with its command reference (" + FirstLine(out) + ")";
        }
        return {};
    }

    // After multipathd answered ok: the map's size read again until it shows its paths' size
    // (`size`), waiting on `events` for as long as the call's wait. An "ok" says only that
    // multipathd's handler did not fail; the size is the kernel's.
    bool Resized(const Seen& map, const std::string& name, std::uint64_t size, const KxAction& action,
                 unsigned long long mark, KxStorageEvents& events) {
        std::uint64_t now = 0;
        const auto grown = [&] {
            KxBlockDevice block;
            now = KxStorageTree::blockDevice(map.name, block, KxBlockSize) ? block.sizeBytes : 0;
            return now == size;
        };
        if (!grown()) {
            m_frame.Log(0, "Map [%s] shows %llu bytes after its resize: waiting up to %d s for %llu.", name.c_str(),
                        static_cast<unsigned long long>(now), m_options.waitSeconds,
                        static_cast<unsigned long long>(size));
            const std::int64_t deadline =
                KxStorageEvents::now() + static_cast<std::int64_t>(m_options.waitSeconds) * 1000;
            if (!WaitUntil(deadline, events, grown)) {
                m_recorder.Failed(action, mark);
                Report(LookAt(m_sessions));
                return Fail(Failure("multipathd answered ok to the resize of map " + name + ", but after " +
                                        std::to_string(m_options.waitSeconds) + " s it still shows " + Bytes(now) +
                                        " (its paths show " + Bytes(size) + ")",
                                    {"resize-unchanged"}));
            }
        }
        m_recorder.Made(action);
        return true;
    }

    // The devices before and after: the disks in session and LUN order (one that went after
    // them), then the maps.
    void Report(const Look& after) {
        m_report.devices.clear();
        Merge(m_before.disks, after.disks, "disk");
        Merge(m_before.maps, after.maps, "multipath");
    }

    void Merge(const std::vector<Seen>& before, const std::vector<Seen>& after, const char* kind) {
        const auto find = [](const std::vector<Seen>& list, const std::string& name) -> const Seen* {
            for (const Seen& seen : list) {
                if (seen.name == name) return &seen;
            }
            return nullptr;
        };
        for (const Seen& now : after) {
            const Seen* was = find(before, now.name);
            m_report.devices.push_back({now.device, kind, now.lun, was != nullptr ? was->size : 0, now.size});
        }
        for (const Seen& was : before) {
            if (find(after, was.name) == nullptr) m_report.devices.push_back({was.device, kind, was.lun, was.size, 0});
        }
    }

    Frame& m_frame;
    const std::string m_portal;
    const Portal m_given;
    const std::string m_iqn;
    const KxVolumeOptions& m_options;
    KxRescanReport& m_report;
    CallRecorder m_recorder;
    std::vector<KxIscsiSession> m_sessions;
    Look m_before;
    StackDaemons m_daemons;
};

}  // namespace

KxRescanReport KxRescanVolume(const char* portal, const char* iqn, const KxVolumeOptions& given) {
    Frame frame("KxRescanVolume");
    KxRescanReport report;
    KxVolumeOptions options;
    Fault invalid;
    Portal through;
    if (!BeginCall(frame, portal, iqn, true, given, options, through, invalid)) {
        return Failed(frame, "Rescan", report, invalid);
    }
    frame.Log(0, "Rescanning [%s] through [%s]%s%s.", iqn, portal, options.allPortals ? " and every other portal" : "",
              options.check ? " (check only)" : "");
    const unsigned long long mark = KxProcess::runMark();
    Rescan rescan(frame, portal, through, iqn, options, report);
    if (!rescan.ChooseSessions()) {
        // nothing was rescanned
    } else if (rescan.check()) {
        rescan.Check();
        report.notes.push_back(kNotGrown);
        report.ok = true;
    } else {
        // Listening from before the rescans on, so no event of a new LUN is missed.
        KxStorageEvents events;
        const std::int64_t start = KxStorageEvents::now();
        if (rescan.RescanSessions() && rescan.WaitForDevices(events, start) && rescan.ResizeMaps(events)) {
            rescan.Succeed();
            report.notes.push_back(kNotGrown);
        }
    }
    rescan.Record(mark);
    return report;
}
