#include "KxDiskWait.h"

#include <unistd.h>

#include <algorithm>

#include "KxQuote.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

// A session whose disks are this late after the caller acted is scanned again, then every few
// seconds.
constexpr int kRescanAfterMs = 1000;
constexpr int kRescanEveryMs = 5000;
// The wait gives up once nothing has moved for its seconds, and in any case after this many times
// them since the call began.
constexpr int kWaitsInAll = 10;
// The longest pause between two looks of the wait (each pause as long as the look before it).
constexpr std::int64_t kMostPauseMs = 250;

}  // namespace

void Missing::Add(const std::string& one, const std::string& many, const std::string& name) {
    for (Group& group : m_groups) {
        if (group.one == one) {
            group.names.push_back(name);
            return;
        }
    }
    m_groups.push_back({one, many, {name}});
}

void Missing::Add(const std::string& sentence) {
    m_groups.push_back({sentence, sentence, {}});
}

std::string Missing::Text() const {
    std::string text;
    for (const Group& group : m_groups) {
        if (!text.empty()) text += "; ";
        const std::string& form = group.names.size() > 1 ? group.many : group.one;
        // A whole sentence may hold a '%' of its own (a target's name): only groups have names.
        const std::size_t at = group.names.empty() ? std::string::npos : form.find('%');
        text +=
            at == std::string::npos ? form : form.substr(0, at) + kxtk::join(group.names, ", ") + form.substr(at + 1);
    }
    return text;
}

std::map<std::string, DiskWait::DaemonPath> DiskWait::ParseDaemonPaths(std::string_view text) {
    std::map<std::string, DaemonPath> paths;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::vector<std::string> fields;
        for (line = kxtk::trim(line); !line.empty(); line = kxtk::trimFront(line)) {
            const std::size_t blank = std::min(line.find_first_of(" \t"), line.size());
            fields.emplace_back(line.substr(0, blank));
            line.remove_prefix(blank);
        }
        if (fields.size() < 2) continue;
        DaemonPath path;
        if (fields.size() > 2) path.wwid = fields[1];
        if (fields.back() != "[orphan]") path.map = fields.back();
        paths[fields.front()] = path;
    }
    return paths;
}

namespace {

const std::string* EnvOf(const KxBlockDevice& disk, const char* key) {
    for (const auto& [name, value] : disk.udevEnv) {
        if (name == key) return &value;
    }
    return nullptr;
}

}  // namespace

PathAnswer AnswerFromUdev(const KxBlockDevice& disk, int siblings, const std::vector<std::string>& wwidsFile,
                          std::string& why) {
    const std::string* said = EnvOf(disk, "DM_MULTIPATH_DEVICE_PATH");
    if (disk.wwid.empty()) {
        why = "the kernel shows no WWID of it";
        return PathAnswer::Unknown;
    }
    if (said == nullptr) {
        why = "udev's entry holds no DM_MULTIPATH_DEVICE_PATH";
        return PathAnswer::Unknown;
    }
    if (siblings > 0) {
        why = std::to_string(siblings) + (siblings == 1 ? " other disk has" : " other disks have") + " its WWID " +
              disk.wwid;
        return PathAnswer::Unknown;
    }
    if (*said == "1") {
        const std::string* until = EnvOf(disk, "FIND_MULTIPATHS_WAIT_UNTIL");
        if (until != nullptr && !until->empty() && *until != "0") {
            why = "udev's 1 is provisional (find_multipaths smart waits for a sibling)";
            return PathAnswer::Unknown;
        }
        why = "udev: DM_MULTIPATH_DEVICE_PATH=1";
        return PathAnswer::Path;
    }
    if (*said == "0") {
        const std::string* serial = EnvOf(disk, "ID_SERIAL");
        if (serial != nullptr && std::find(wwidsFile.begin(), wwidsFile.end(), *serial) != wwidsFile.end()) {
            why = "multipath's wwids file holds its WWID " + *serial + " since";
            return PathAnswer::Unknown;
        }
        why = "udev: DM_MULTIPATH_DEVICE_PATH=0, and no other disk has its WWID " + disk.wwid;
        return PathAnswer::NoPath;
    }
    why = "udev's DM_MULTIPATH_DEVICE_PATH is " + *said;
    return PathAnswer::Unknown;
}

StackDaemons FindStackDaemons() {
    StackDaemons daemons;
    daemons.multipathd = KxStorageTree::processRunning("multipathd") && access(kMultipath, F_OK) == 0;
    daemons.client = daemons.multipathd && access(kMultipathd, F_OK) == 0;
    daemons.udev = KxStorageTree::processRunning("systemd-udevd") || KxStorageTree::processRunning("udevd");
    return daemons;
}

DiskWait::DiskWait(LineSink& log, const std::string& iqn, Ours ours, std::set<int> before)
    : m_log(log), m_iqn(iqn), m_ours(std::move(ours)), m_before(std::move(before)), m_daemons(FindStackDaemons()) {}

bool DiskWait::noDisks() const {
    return DisksOf(m_sessions).empty();
}

bool DiskWait::Look(std::string& missing) {
    Missing gaps;
    m_count = 0;
    m_blocks.clear();
    const bool there = LookAt(gaps);
    missing = gaps.Text();
    return there;
}

bool DiskWait::RescanLate(std::int64_t now, std::int64_t start) {
    bool scanned = false;
    for (const KxIscsiSession& session : m_late) {
        const bool late = m_before.count(session.sid) != 0 || now - start >= kRescanAfterMs;
        auto last = m_rescanned.find(session.sid);
        const bool due = last == m_rescanned.end() || now - last->second >= kRescanEveryMs;
        if (!late || !due || session.host.empty()) continue;
        m_log.Log(0, "Rescanning [%s] for the disks of session %d.", session.host.c_str(), session.sid);
        const int error = KxStorageTree::rescanHost(session.host);
        if (error != 0) {
            m_log.Log(-1, "Could not rescan [%s]: error %d.", session.host.c_str(), error);
        }
        m_rescanned[session.sid] = now;
        scanned = true;
    }
    return scanned;
}

bool DiskWait::LookAt(Missing& gaps) {
    m_sessions.clear();
    // Only the target's sessions are read whole: on a host of many, each look costs the others
    // one read each.
    for (const KxIscsiSession& session : KxStorageTree::iscsiSessionsOf(m_iqn)) {
        if (m_ours(session)) m_sessions.push_back(session);
    }
    if (m_sessions.empty()) {
        gaps.Add("no session of " + m_iqn + " in sysfs");
        return false;
    }
    m_late.clear();
    for (const KxIscsiSession& session : m_sessions) {
        if (!SessionThere(session, gaps)) m_late.push_back(session);
    }
    if (!gaps.empty()) return false;
    const std::vector<std::string> disks = DisksOf(m_sessions);
    // Whether a disk becomes a path is decided from udev's database (multipath -c looks for
    // the disk's other paths there, find_multipaths; multipathd learns of a disk from udev):
    // asked before udev has processed them all, the first path of a map looks like no path.
    if (m_daemons.multipathd && m_daemons.udev) {
        for (const std::string& disk : disks) UdevThere(disk, gaps);
        if (!gaps.empty()) return false;
    }
    if (!Decide(disks, gaps)) return false;
    for (const std::string& disk : disks) MapThere(disk, gaps);
    if (gaps.empty() && m_events != nullptr && m_daemons.udev) UdevIdle(disks, gaps);
    return gaps.empty();
}

// The disks, their partitions and the maps over them, each until udev has processed every event
// of it that came since the wait began.
void DiskWait::UdevIdle(const std::vector<std::string>& disks, Missing& gaps) {
    std::vector<std::string> devices;
    for (const std::string& disk : disks) {
        const KxBlockDevice* block = Block(disk);
        if (block == nullptr) continue;
        devices.push_back(disk);
        devices.insert(devices.end(), block->partitions.begin(), block->partitions.end());
        for (const std::string& holder : block->holders) {
            if (std::find(devices.begin(), devices.end(), holder) == devices.end()) devices.push_back(holder);
        }
    }
    for (const std::string& device : devices) {
        if (m_events->udevDone(device)) {
            ++m_count;
        } else {
            gaps.Add("udev is still processing the events of %", "udev is still processing the events of %",
                     "/dev/" + device);
        }
    }
}

// A block device as this look found it: each disk is read once per look, however many
// questions the look puts about it (with 64 LUNs under load the reads add up).
const KxBlockDevice* DiskWait::Block(const std::string& name) {
    auto known = m_blocks.find(name);
    if (known == m_blocks.end()) {
        KxBlockDevice block;
        const bool there = KxStorageTree::blockDevice(name, block);
        known = m_blocks.emplace(name, std::make_pair(there, block)).first;
    }
    return known->second.first ? &known->second.second : nullptr;
}

bool DiskWait::SessionThere(const KxIscsiSession& session, Missing& gaps) {
    ++m_count;
    const std::string name = "session " + std::to_string(session.sid);
    // A kernel before 2.6.25 keeps no session state in sysfs: there the LUNs and disks below
    // speak for the session.
    if (!session.state.empty() && session.state != "LOGGED_IN") {
        gaps.Add(name + " is " + session.state);
        return false;
    }
    ++m_count;
    if (session.luns.empty()) {
        gaps.Add(name + " has no LUN yet");
        return false;
    }
    bool anyDisk = false;
    bool there = true;
    const std::string of = " of " + name;
    for (const KxScsiLun& lun : session.luns) {
        ++m_count;
        if (!IsDiskType(lun.type)) continue;
        anyDisk = true;
        if (lun.disk.empty()) {
            gaps.Add("LUN %" + of + " has no disk yet", "LUNs %" + of + " have no disk yet", lun.hctl);
            there = false;
            continue;
        }
        ++m_count;
        const KxBlockDevice* block = Block(lun.disk);
        if (block == nullptr) {
            gaps.Add("%" + of + " is not in sysfs yet", "%" + of + " are not in sysfs yet",
                     "/dev/" + lun.disk + " (LUN " + lun.hctl + ")");
            there = false;
            continue;
        }
        ++m_count;
        if (!block->devNode) {
            gaps.Add("%" + of + " has no /dev node yet", "%" + of + " have no /dev node yet",
                     "/dev/" + lun.disk + " (LUN " + lun.hctl + ")");
            there = false;
            continue;
        }
        ++m_count;
    }
    // Only a controller LUN so far: the target may have disks that a scan has not found yet.
    if (there && !anyDisk && m_rescanned.count(session.sid) == 0) {
        gaps.Add(name + " has no disk yet");
        return false;
    }
    return there;
}

void DiskWait::UdevThere(const std::string& disk, Missing& gaps) {
    const KxBlockDevice* block = Block(disk);
    if (block == nullptr) {
        gaps.Add("% went away", "% went away", "/dev/" + disk);
    } else if (!block->udevDone || (m_events != nullptr && !m_events->udevDone(disk))) {
        // An entry alone may be that of an earlier disk of the same number, whose removal udev
        // has not processed yet: its events tell whether this one's has been.
        gaps.Add("udev has not processed % yet", "udev has not processed % yet", "/dev/" + disk);
    } else {
        ++m_count;
    }
}

void DiskWait::MapThere(const std::string& disk, Missing& gaps) {
    const KxBlockDevice* block = Block(disk);
    if (block == nullptr) {
        gaps.Add("% went away", "% went away", "/dev/" + disk);
        return;
    }
    for (const std::string& holder : block->holders) {
        KxBlockDevice map;
        if (!KxStorageTree::blockDevice(holder, map) || KindOf(map) != DeviceKind::Multipath) continue;
        ++m_count;
        if (!map.devNode) {
            gaps.Add("/dev/" + holder + " (the map over /dev/" + disk + ") has no /dev node yet");
        } else if (m_daemons.udev && !map.mapperNode) {
            gaps.Add("/dev/mapper/" + map.dmName + " is not there yet");
        } else {
            ++m_count;
        }
        return;
    }
    auto expected = m_mapExpected.find(disk);
    if (expected != m_mapExpected.end() && expected->second)
        gaps.Add("the multipath map over %", "the multipath maps over %", "/dev/" + disk);
}

// Whether multipathd takes each disk as a path, decided once per disk, for all the open ones
// at a look. Where multipathd runs, one `multipathd show paths` answers for every disk it
// keeps (where one disk is open, `multipath -c` alone). A disk it does not list it has not seen yet or has skipped (blacklisted): the
// question is put again while its list of our disks still grows, and then `multipath -c`
// (which applies the blacklist, the failed WWIDs and find_multipaths) answers for each disk
// still unlisted. An orphan may yet join a map with a disk not listed so far
// (find_multipaths), so orphans are decided only together with the rest. False while the
// list grows.
bool DiskWait::Decide(const std::vector<std::string>& disks, Missing& gaps) {
    if (!m_daemons.multipathd) return true;
    std::vector<std::string> open;
    for (const std::string& disk : disks) {
        if (m_mapExpected.count(disk) == 0) open.push_back(disk);
    }
    if (open.empty()) return true;
    if (m_daemons.udev) {
        // Where udev's own answer of a disk holds, nobody is asked again.
        std::vector<std::pair<std::string, std::string>> wwids;
        std::vector<std::string> file;
        bool read = false;
        std::vector<std::string> unknown;
        for (const std::string& disk : open) {
            KxBlockDevice block;
            if (!KxStorageTree::blockDevice(disk, block, KxBlockWwid | KxBlockUdevEnv)) {
                unknown.push_back(disk);
                continue;
            }
            if (!read && !block.wwid.empty()) {
                wwids = KxStorageTree::blockWwids();
                file = KxStorageTree::multipathWwids();
                read = true;
            }
            const int siblings = static_cast<int>(std::count_if(wwids.begin(), wwids.end(), [&](const auto& other) {
                return other.second == block.wwid && other.first != disk;
            }));
            std::string why;
            const PathAnswer answer = AnswerFromUdev(block, siblings, file, why);
            if (answer == PathAnswer::Unknown) {
                unknown.push_back(disk);
                continue;
            }
            Note(disk, answer == PathAnswer::Path, " (" + why + ")");
        }
        open.swap(unknown);
        if (open.empty()) return true;
    }
    std::vector<std::string> unlisted = open;
    std::map<std::string, DaemonPath> paths;
    // For a single disk multipath -c is one process too, and it asks nothing twice.
    if (m_daemons.client && open.size() > 1 && AskDaemon(paths)) {
        std::size_t listed = 0;
        for (const std::string& disk : disks) listed += paths.count(disk);
        m_count += static_cast<int>(listed);
        unlisted.clear();
        for (const std::string& disk : open) {
            auto path = paths.find(disk);
            if (path == paths.end()) {
                unlisted.push_back(disk);
            } else if (!path->second.map.empty()) {
                Note(disk, true, " (in map " + path->second.map + ")");
            }
        }
        const bool grew = listed > m_listed;
        m_listed = listed;
        if (!unlisted.empty() && grew) {
            for (const std::string& disk : unlisted) {
                gaps.Add("multipathd has not listed % yet", "multipathd has not listed % yet", "/dev/" + disk);
            }
            return false;
        }
        for (const std::string& disk : open) {
            auto path = paths.find(disk);
            if (path != paths.end() && path->second.map.empty()) Note(disk, false, "");
        }
    }
    for (const std::string& disk : unlisted) {
        std::string out;
        std::string err;
        Note(disk, RunTool(m_log, std::string(kMultipath) + " -c /dev/" + disk, out, err) == 0, "");
    }
    return true;
}

bool DiskWait::AskDaemon(std::map<std::string, DaemonPath>& paths) {
    std::string out;
    std::string err;
    const std::string command = std::string(kMultipathd) + " show paths raw format " + QuoteArg("%d %w %m");
    const int result = RunTool(m_log, command, out, err);
    if (result != 0) {
        LogRunFailure(m_log, command, err, "; asking multipath -c instead");
        return false;
    }
    paths = ParseDaemonPaths(out);
    return true;
}

std::vector<DiskWait::Orphan> DiskWait::Orphans() {
    std::vector<Orphan> orphans;
    std::vector<std::string> lone;
    for (const std::string& disk : DisksOf(m_sessions)) {
        const auto decided = m_mapExpected.find(disk);
        if (decided != m_mapExpected.end() && !decided->second) lone.push_back(disk);
    }
    std::map<std::string, DaemonPath> paths;
    if (lone.empty() || !m_daemons.client || !AskDaemon(paths)) return orphans;
    for (const std::string& disk : lone) {
        const auto path = paths.find(disk);
        if (path != paths.end() && path->second.map.empty() && !path->second.wwid.empty()) {
            orphans.push_back({disk, path->second.wwid});
        }
    }
    return orphans;
}

void DiskWait::Note(const std::string& disk, bool expected, const std::string& why) {
    m_log.Log(0,
              expected ? "[/dev/%s] is a multipath path%s: waiting for its map." : "[/dev/%s] is no multipath path%s.",
              disk.c_str(), why.c_str());
    m_mapExpected[disk] = expected;
}

WaitEnd WaitForDisks(LineSink& log, KxStorageEvents& events, DiskWait& wait, std::int64_t start, int waitSeconds,
                     const std::function<void(Missing& gaps, int& count)>& also) {
    wait.Listen(events);
    const std::int64_t bound = static_cast<std::int64_t>(waitSeconds) * 1000;
    log.Log(0, "Waiting for the disks of [%s]: up to %d s without progress, %d s in all.", wait.iqn().c_str(),
            waitSeconds, waitSeconds * kWaitsInAll);
    const std::int64_t end = start + bound * kWaitsInAll;
    std::int64_t moved = KxStorageEvents::now();
    int most = -1;
    WaitEnd ended;
    const auto deadline = [&] { return std::min(moved + bound, end); };
    std::int64_t nextLook = 0;
    ended.there = WaitUntil(deadline, events, [&] {
        // A look at many disks costs time that udev, still processing them, needs as well:
        // after a look the next one waits as long as that one took (a little at most), unless
        // the bound has come.
        const std::int64_t began = KxStorageEvents::now();
        if (began < nextLook && began < deadline()) return false;
        // A rescan is synchronous: the look right after it sees the LUNs it found.
        bool there = false;
        while (!(there = wait.Look(ended.missing))) {
            if (!wait.RescanLate(KxStorageEvents::now(), start)) break;
        }
        int count = wait.count();
        if (there && also) {
            Missing gaps;
            also(gaps, count);
            ended.missing = gaps.Text();
        }
        const std::int64_t looked = KxStorageEvents::now();
        nextLook = looked + std::min<std::int64_t>(looked - began, kMostPauseMs);
        if (ended.missing.empty()) return true;
        if (count > most) {
            most = count;
            moved = KxStorageEvents::now();
        }
        return false;
    });
    if (!ended.there) {
        ended.after = KxStorageEvents::now() >= end ? std::to_string(waitSeconds * kWaitsInAll) + " s in all"
                                                    : std::to_string(waitSeconds) + " s without progress";
    }
    return ended;
}

}  // namespace detail
}  // namespace kxiscsi
