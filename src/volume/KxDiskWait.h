// The wait of attach and rescan: until every disk of a target's sessions is there (its block
// device, its /dev node, udev's entry) and, where multipathd runs and takes the disks as paths,
// their maps, for as long as that moves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kxplatform/KxStorageTree.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

// What is still missing, grouped by what is awaited ("LUNs 5:0:0:1, 5:0:0:2 of session 3 have no
// disk yet"), so that a failure names every disk it still waited for and stays readable with many.
class Missing {
public:
    // One name of a group: `one` and `many` are the group's sentence around "%" for one name and
    // for several ("LUN % of session 3 has no disk yet", "LUNs % of session 3 have no disk yet").
    void Add(const std::string& one, const std::string& many, const std::string& name);
    void Add(const std::string& sentence);
    bool empty() const { return m_groups.empty(); }
    std::string Text() const;

private:
    struct Group {
        std::string one;
        std::string many;
        std::vector<std::string> names;
    };
    std::vector<Group> m_groups;
};

// The daemons of the storage stack that decide what the volume functions wait for and do.
struct StackDaemons {
    bool multipathd = false;  // multipathd runs and multipath is installed: new paths get mapped
    bool client = false;      // and multipathd's client is installed too (show paths, resize map)
    bool udev = false;        // systemd-udevd or udevd runs
};
StackDaemons FindStackDaemons();

// What multipath -c would answer of a disk, where udev's entry of it tells already: udev's own
// rule asked multipath (multipath -u: the same question, the same configuration) when it
// processed the disk, and wrote the answer as DM_MULTIPATH_DEVICE_PATH. That answer holds where
// nothing it was made from can have changed since:
//   - the kernel shows the disk's WWID (KxBlockDevice::wwid; not on 2.6.18 or 2.6.32, where
//     multipath -c is asked), and no other disk of the host has that WWID: a sibling path
//     processed at the same time may not have been in udev's database yet, which made udev
//     answer "no" for both paths of one LUN;
//   - "1" is no provisional answer: under find_multipaths smart udev says 1 for a path that may
//     yet be one (FIND_MULTIPATHS_WAIT_UNTIL set), and takes it back when no sibling comes;
//   - for "0", multipath's wwids file does not hold the WWID (ID_SERIAL, multipath's WWID of a
//     SCSI disk): one added since would make multipath say yes.
// Everything else, and a disk without that property, is Unknown: multipath -c (or multipathd) is
// asked. `why` says what the answer came from, or why there is none.
enum class PathAnswer { Unknown, Path, NoPath };
PathAnswer AnswerFromUdev(const KxBlockDevice& disk, int siblings, const std::vector<std::string>& wwidsFile,
                          std::string& why);

// What is still missing of the target's disks and maps, looked at afresh each time. Each look
// also counts what is there, so that the caller can tell a wait that moves from one that stands
// still.
class DiskWait {
public:
    // The sessions of `iqn` that are `ours` (through the portals logged on through, say); those in
    // `before` were there before the caller acted, and are scanned at once when their disks are late.
    using Ours = std::function<bool(const KxIscsiSession&)>;
    DiskWait(LineSink& log, const std::string& iqn, Ours ours, std::set<int> before);

    // Looks at the tree; true when everything is there. `missing` says what is not.
    bool Look(std::string& missing);
    // Where udev runs, the looks ask `events` too whether udev is done with every event of the
    // disks, their partitions and their maps (its RUN programs and the events its own watch
    // makes included): until it is, its programs may hold them open.
    void Listen(KxStorageEvents& events) { m_events = &events; }

    // How much of what the wait waits for was there at the last look: sessions, LUNs, disks,
    // their nodes, udev's entries, multipathd's answers, maps.
    int count() const { return m_count; }

    // Scans the hosts of the sessions that are late; true when it scanned one (the scan is
    // synchronous, so a look right after it sees the LUNs it found).
    bool RescanLate(std::int64_t now, std::int64_t start);

    // The disks decided to be no path (multipath -c said so, or multipathd keeps them unmapped)
    // that multipathd keeps as orphan paths, with their WWIDs: those it would map but for
    // find_multipaths (a blacklisted disk it does not list). One question to multipathd; none
    // where it cannot be asked.
    struct Orphan {
        std::string disk;
        std::string wwid;
    };
    std::vector<Orphan> Orphans();
    // From now on the wait waits for the map over `disk`, which multipathd was asked to make.
    void ExpectMap(const std::string& disk) { m_mapExpected[disk] = true; }

    const std::string& iqn() const { return m_iqn; }
    const StackDaemons& daemons() const { return m_daemons; }
    const std::vector<KxIscsiSession>& sessions() const { return m_sessions; }
    bool noDisks() const;

private:
    bool LookAt(Missing& gaps);
    const KxBlockDevice* Block(const std::string& name);
    bool SessionThere(const KxIscsiSession& session, Missing& gaps);
    void UdevThere(const std::string& disk, Missing& gaps);
    void MapThere(const std::string& disk, Missing& gaps);
    bool Decide(const std::vector<std::string>& disks, Missing& gaps);
    void UdevIdle(const std::vector<std::string>& disks, Missing& gaps);
    struct DaemonPath {
        std::string wwid;
        std::string map;
    };
    bool AskDaemon(std::map<std::string, DaemonPath>& paths);
    static std::map<std::string, DaemonPath> ParseDaemonPaths(std::string_view text);
    void Note(const std::string& disk, bool expected, const std::string& why);

    LineSink& m_log;
    KxStorageEvents* m_events = nullptr;
    const std::string m_iqn;
    const Ours m_ours;
    const std::set<int> m_before;
    const StackDaemons m_daemons;
    int m_count = 0;
    std::size_t m_listed = 0;  // our disks in multipathd's last answer
    std::vector<KxIscsiSession> m_sessions;
    std::vector<KxIscsiSession> m_late;
    std::map<int, std::int64_t> m_rescanned;
    std::map<std::string, bool> m_mapExpected;
    std::map<std::string, std::pair<bool, KxBlockDevice>> m_blocks;  // this look's reads
};

// How a wait ended: everything was there, or what was still missing when it gave up and after
// how long ("3 s without progress", "30 s in all").
struct WaitEnd {
    bool there = false;
    std::string missing;
    std::string after;
};

// Waits on `events` until `wait` finds everything there and `also` (when given; asked only once
// the disks and maps are all there, with the look's gaps and count to add to) holds too, for as
// long as that moves: it gives up after `waitSeconds` in which nothing new came, and after
// kWaitsInAll times them since `start` even while things still come (64 LUNs take longer than
// one, a target that never settles must not hold the caller forever). Late sessions are rescanned
// on the way (DiskWait::RescanLate).
WaitEnd WaitForDisks(LineSink& log, KxStorageEvents& events, DiskWait& wait, std::int64_t start, int waitSeconds,
                     const std::function<void(Missing& gaps, int& count)>& also = nullptr);

}  // namespace detail
}  // namespace kxiscsi
