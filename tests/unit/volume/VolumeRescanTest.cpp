// KxRescanVolume against the double: scripted rescans that grow disks and bring new LUNs the way
// the kernel does (a size at once, a new disk and its map a moment later), and multipathd's
// resize of a map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxNextSteps.h"

// Found by argument-dependent lookup, so they stand beside the type.
static bool operator==(const KxRescanDevice& a, const KxRescanDevice& b) {
    return a.device == b.device && a.kind == b.kind && a.lun == b.lun && a.sizeBefore == b.sizeBefore &&
           a.sizeAfter == b.sizeAfter;
}
static void PrintTo(const KxRescanDevice& d, std::ostream* os) {
    *os << "{" << d.device << ", " << d.kind << ", " << d.lun << ", " << d.sizeBefore << ", " << d.sizeAfter << "}";
}

namespace {

using fakehost::FakeStorage;
using plugintest::ExpectHostWording;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kIqn = "iqn.2026-12.test:vol1";
const std::string kPaths = "/sbin/multipathd show paths raw format '%d %w %m'";
const std::string kResize = "/sbin/multipathd resize map mpatha";
const std::string kNotGrown =
    "file systems are not grown: one on a grown device keeps its size until its own tool grows it";
constexpr std::uint64_t kGiB = 1ull << 30;

std::string RescanOf(int sid) {
    return "/sbin/iscsiadm -m session -r " + std::to_string(sid) + " --rescan";
}

std::string Rescanning(int sid, const std::string& address) {
    return "Rescanning session [sid: " + std::to_string(sid) + ", target: " + kIqn + ", portal: " + address +
           ",3260]\n";
}

class RescanTest : public ::testing::Test {
protected:
    void SetUp() override { fakehost::Host::reset(); }
    fakehost::Host& h() { return fakehost::Host::get(); }
    FakeStorage& tree() { return h().storage; }

    // Session 3 through 192.0.2.10 (host5) with disk sdb at LUN 1; with `twoPaths` also session 4
    // through 192.0.2.11 (host6) with sdc, and the map mpatha (dm-0) over both.
    void Volume(bool twoPaths, std::uint64_t size = kGiB) {
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addLun(3, "5:0:0:0", 12);
        tree().addDisk(3, "5:0:0:1", "sdb", size);
        if (!twoPaths) return;
        tree().addSession(4, kIqn, "192.0.2.11", 3260, "host6");
        tree().addDisk(4, "6:0:0:1", "sdc", size);
        tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
        tree().blocks["dm-0"].sizeBytes = size;
    }
    void Multipathd() {
        tree().processes.insert("multipathd");
        tree().processes.insert("systemd-udevd");
    }
    // The rescan of session `sid` and what it does to the tree.
    fakehost::ScriptedRun& ExpectRescan(int sid, const std::string& address, std::function<void()> after = {}) {
        fakehost::ScriptedRun& run = h().expectRun(RescanOf(sid), 0, Rescanning(sid, address));
        run.after = std::move(after);
        return run;
    }
    void Grow(const std::string& disk, std::uint64_t size) { tree().blocks[disk].sizeBytes = size; }

    KxRescanReport Rescan(KxVolumeOptions options = {}, const char* portal = "192.0.2.10") {
        return KxRescanVolume(portal, kIqn.c_str(), options);
    }
    KxVolumeOptions AllPortals() {
        KxVolumeOptions options;
        options.allPortals = true;
        return options;
    }
    // A rescan changes no node record: it neither takes nor asks for the host lock.
    void ExpectNoLock() {
        EXPECT_THAT(h().lockCalls, IsEmpty());
        for (const fakehost::Run& run : h().runs) EXPECT_FALSE(run.underLock) << run.command;
    }
};

TEST_F(RescanTest, AGrownDiskWithoutAMapShowsItsNewSize) {
    Volume(false);
    ExpectRescan(3, "192.0.2.10", [this] { Grow("sdb", 2 * kGiB); });
    const KxRescanReport r = Rescan();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, 2 * kGiB}));
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("rescan session 3"));
    EXPECT_THAT(r.notes, Contains(kNotGrown));
    EXPECT_TRUE(tree().writes.empty()) << "iscsiadm's rescan scans the host itself";
    ExpectNoLock();
    plugintest::ExpectRunnerArguments();
    EXPECT_EQ(h().find("Running [" + RescanOf(3) + "]")->tag, "KxRescanVolume");
}

TEST_F(RescanTest, NothingNewIsNoChange) {
    Volume(false);
    ExpectRescan(3, "192.0.2.10");
    const KxRescanReport r = Rescan();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_FALSE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("rescan session 3")) << "the rescan ran, though it changed nothing";
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, kGiB}));
    EXPECT_THAT(r.notes, Contains(kNotGrown));
}

// Both paths of a map grow: multipathd is asked to resize it only once both show the new size
// (here the second path's size comes a moment after its rescan), and the map grows with it.
TEST_F(RescanTest, AMapIsResizedOnceEveryPathShowsTheNewSize) {
    Volume(true);
    Multipathd();
    ExpectRescan(3, "192.0.2.10", [this] { Grow("sdb", 2 * kGiB); });
    ExpectRescan(4, "192.0.2.11",
                 [this] { tree().changes.push_back([](FakeStorage& t) { t.blocks["sdc"].sizeBytes = 2 * kGiB; }); });
    h().expectRun(kPaths, 0, "sda 36001405fff [orphan]\nsdb 36001405aaa mpatha\nsdc 36001405aaa mpatha\n");
    h().expectRun(kResize, 0, "ok\n").after = [this] {
        EXPECT_EQ(tree().blocks["sdc"].sizeBytes, 2 * kGiB) << "resized before every path showed the new size";
        tree().blocks["dm-0"].sizeBytes = 2 * kGiB;
    };
    const KxRescanReport r = Rescan(AllPortals());
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, 2 * kGiB},
                                       KxRescanDevice{"/dev/sdc", "disk", "6:0:0:1", kGiB, 2 * kGiB},
                                       KxRescanDevice{"/dev/mapper/mpatha", "multipath", "", kGiB, 2 * kGiB}));
    EXPECT_THAT(r.actions, ElementsAre("rescan session 3", "rescan session 4", "resize map mpatha"));
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.notes, Contains(kNotGrown));
    ExpectNoLock();
    EXPECT_TRUE(h().logged("Resizing map [mpatha]: its paths show 2147483648 bytes, the map 1073741824."));
}

// A map keeps its size, with a note saying why, wherever a resize would be wrong or cannot be
// had; none of these waits for a size that will not come.
TEST_F(RescanTest, AMapKeepsItsSizeWhereItCannotOrMustNotGrow) {
    struct Row {
        const char* name;
        bool multipathd;
        bool allPortals;
        std::uint64_t sdc;  // the second path's size after the rescan
        std::uint64_t map;  // the map's size before
        std::string note;
    } rows[] = {
        {"multipathd does not run", false, true, 2 * kGiB, kGiB,
         "map mpatha keeps its size of 1073741824 bytes (its paths show 2147483648 bytes): multipathd does not run "
         "here to resize it; reload its table with the new size through device-mapper, or resize it through "
         "multipathd once that runs"},
        {"a path through a portal not rescanned", true, false, kGiB, kGiB,
         "map mpatha keeps its size of 1073741824 bytes: its paths do not all show the same size (/dev/sdb "
         "2147483648 bytes, /dev/sdc 1073741824 bytes); a path whose session was not rescanned keeps its old size, a "
         "rescan through every portal reaches it"},
        {"a shrunk LUN", true, true, 2 * kGiB, 3 * kGiB,
         "map mpatha is left at 3221225472 bytes: its paths show 2147483648 bytes, less than the map (a shrunk LUN "
         "cuts off what lies beyond its end)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Volume(true);
        tree().blocks["dm-0"].sizeBytes = row.map;
        if (row.multipathd) Multipathd();
        ExpectRescan(3, "192.0.2.10", [this] { Grow("sdb", 2 * kGiB); });
        if (row.allPortals) ExpectRescan(4, "192.0.2.11", [this, &row] { Grow("sdc", row.sdc); });
        // One disk through the portal asks multipath -c, two ask multipathd's list.
        if (row.multipathd && row.allPortals) h().expectRun(kPaths, 0, "sdb 3600 mpatha\nsdc 3600 mpatha\n");
        if (row.multipathd && !row.allPortals) h().expectRun("/sbin/multipath -c /dev/sdb", 0);
        KxVolumeOptions options;
        options.allPortals = row.allPortals;
        options.waitSeconds = 5;
        const std::int64_t start = tree().clock;
        const KxRescanReport r = Rescan(options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        EXPECT_LT(tree().clock - start, 5000) << "waited for a size that does not come";
        EXPECT_THAT(r.notes, Contains(row.note));
        EXPECT_THAT(r.actions, Not(Contains("resize map mpatha")));
        EXPECT_EQ(r.devices.back(), (KxRescanDevice{"/dev/mapper/mpatha", "multipath", "", row.map, row.map}));
        EXPECT_TRUE(r.changed) << "sdb grew";
    }
}

// The target maps LUN 2 while the volume is in use: the rescans find it through both sessions,
// and the report has its disks and, once multipathd has made it, its map.
TEST_F(RescanTest, ANewLunComesWithItsMap) {
    Volume(true);
    Multipathd();
    ExpectRescan(3, "192.0.2.10", [this] { tree().addLun(3, "5:0:0:2", 0); });
    ExpectRescan(4, "192.0.2.11", [this] {
        tree().addLun(4, "6:0:0:2", 0);
        // sd makes the disks after the scan; multipathd maps them once udev has processed them.
        tree().changes.push_back([](FakeStorage& t) {
            t.addDisk(3, "5:0:0:2", "sdd", 4 * kGiB);
            t.addDisk(4, "6:0:0:2", "sde", 4 * kGiB);
        });
    });
    h().expectRun(kPaths, 0, "sdb 3600aaa mpatha\nsdc 3600aaa mpatha\nsdd 3600bbb mpathb\nsde 3600bbb mpathb\n").after =
        [this] {
            tree().changes.push_back([](FakeStorage& t) {
                t.addMap("dm-1", "mpathb", "mpath-3600bbb", {"sdd", "sde"});
                t.blocks["dm-1"].sizeBytes = 4 * kGiB;
            });
        };
    const KxRescanReport r = Rescan(AllPortals());
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, kGiB},
                                       KxRescanDevice{"/dev/sdd", "disk", "5:0:0:2", 0, 4 * kGiB},
                                       KxRescanDevice{"/dev/sdc", "disk", "6:0:0:1", kGiB, kGiB},
                                       KxRescanDevice{"/dev/sde", "disk", "6:0:0:2", 0, 4 * kGiB},
                                       KxRescanDevice{"/dev/mapper/mpatha", "multipath", "", kGiB, kGiB},
                                       KxRescanDevice{"/dev/mapper/mpathb", "multipath", "", 0, 4 * kGiB}));
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("rescan session 3", "rescan session 4"));
    EXPECT_TRUE(h().logged("[/dev/sdd] is a multipath path (in map mpathb): waiting for its map."));
}

// A new LUN whose disk never comes fails the rescan after the wait, naming it; what is there is
// still reported.
TEST_F(RescanTest, ANewLunWithoutADiskFailsAfterTheWait) {
    Volume(false);
    ExpectRescan(3, "192.0.2.10", [this] { tree().addLun(3, "5:0:0:2", 0); });
    KxVolumeOptions options;
    options.waitSeconds = 2;
    const KxRescanReport r = Rescan(options);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error.message, HasSubstr("were not all there after 2 s without progress: LUN 5:0:0:2 of session 3 "
                                           "has no disk yet"));
    ExpectHostWording(r.error.hint);
    EXPECT_THAT(tree().writes, Contains("rescan host5")) << "a late LUN's host is scanned again, as attach does";
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, kGiB}));
    EXPECT_THAT(r.notes, Contains(kNotGrown));
}

// Without a session through the portal there is nothing to rescan: the failure says where the
// target's sessions are, if anywhere.
TEST_F(RescanTest, NoSessionToRescan) {
    struct Row {
        const char* name;
        const char* at;  // the address of the target's one session; null: none
        bool allPortals;
        std::string message;
        std::string hint;
    } rows[] = {
        {"no session at all", nullptr, false, "target " + kIqn + " has no session through portal 192.0.2.10",
         "log on to the target first (an attach does), then rescan it"},
        {"none with every portal", nullptr, true, "target " + kIqn + " has no session",
         "log on to the target first (an attach does), then rescan it"},
        {"a session through another portal", "192.0.2.11", false,
         "target " + kIqn + " has no session through portal 192.0.2.10",
         "its sessions go through 192.0.2.11:3260: rescan through one of those portals, or through every portal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().addSession(9, "iqn.2026-12.test:other", "192.0.2.10", 3260, "host9");
        if (row.at != nullptr) tree().addSession(4, kIqn, row.at, 3260, "host6");
        KxVolumeOptions options;
        options.allPortals = row.allPortals;
        const KxRescanReport r = Rescan(options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.message, row.message);
        EXPECT_EQ(r.error.hint, row.hint);
        ExpectHostWording(r.error.hint);
        EXPECT_TRUE(h().runs.empty());
        EXPECT_TRUE(r.devices.empty());
        EXPECT_TRUE(h().logged("Rescan failed: " + row.message));
    }
}

// A session in recovery would hold its scan: it is passed over with a note, and when it is the
// only one the rescan fails.
TEST_F(RescanTest, ASessionThatIsNotLoggedInIsNotRescanned) {
    Volume(true);
    tree().session(4)->state = "FAILED";
    ExpectRescan(3, "192.0.2.10");
    KxRescanReport r = Rescan(AllPortals(), "192.0.2.10");
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
    EXPECT_THAT(r.notes, Contains("session 4 is FAILED: not rescanned"));
    EXPECT_THAT(r.actions, ElementsAre("rescan session 3"));

    // Regression: a second session through the same portal in recovery (two ifaces, or
    // nr_sessions) held the wait for the disks until its bound.
    SetUp();
    Volume(false);
    tree().addSession(4, kIqn, "192.0.2.10", 3260, "host6").state = "FAILED";
    tree().addDisk(4, "6:0:0:1", "sdc");
    ExpectRescan(3, "192.0.2.10");
    const std::int64_t start = tree().clock;
    r = Rescan();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_LT(tree().clock - start, 1000) << "waited for the session that was not rescanned";
    EXPECT_THAT(r.notes, Contains("session 4 is FAILED: not rescanned"));
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, kGiB}));

    SetUp();
    Volume(false);
    tree().session(3)->state = "FAILED";
    r = Rescan();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message, "no session of target " + kIqn + " through portal 192.0.2.10 is logged in");
    ExpectHostWording(r.error.hint);
    EXPECT_TRUE(h().runs.empty());
}

// With check nothing but reads runs: the actions say what a real run would do, the sizes are
// those of now, and a map whose paths show more than it has would be resized.
TEST_F(RescanTest, CheckRunsNothingAndSaysWhatARescanWouldDo) {
    struct Row {
        const char* name;
        bool multipathd;
        std::uint64_t map;
        std::vector<std::string> actions;
    } rows[] = {
        {"a map smaller than its paths", true, kGiB, {"rescan session 3", "rescan session 4", "resize map mpatha"}},
        {"a map as large as its paths", true, 2 * kGiB, {"rescan session 3", "rescan session 4"}},
        {"no multipathd to resize it", false, kGiB, {"rescan session 3", "rescan session 4"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Volume(true, 2 * kGiB);
        tree().blocks["dm-0"].sizeBytes = row.map;
        if (row.multipathd) Multipathd();
        KxVolumeOptions options = AllPortals();
        options.check = true;
        const KxRescanReport r = Rescan(options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().runs.empty()) << h().runs.front().command;
        EXPECT_TRUE(tree().writes.empty());
        EXPECT_TRUE(tree().waits.empty());
        EXPECT_EQ(r.actions, row.actions);
        EXPECT_TRUE(r.changed) << "a rescan would be run";
        EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", 2 * kGiB, 2 * kGiB},
                                           KxRescanDevice{"/dev/sdc", "disk", "6:0:0:1", 2 * kGiB, 2 * kGiB},
                                           KxRescanDevice{"/dev/mapper/mpatha", "multipath", "", row.map, row.map}));
        EXPECT_THAT(r.notes, Contains("check: nothing was rescanned or resized; the sizes are those of now"));
        EXPECT_THAT(r.notes, Contains(kNotGrown));
        ExpectNoLock();
    }
}

// A step that fails ends the rescan, explained: iscsiadm's exit status, multipathd's answer.
TEST_F(RescanTest, FailuresAreExplained) {
    Volume(false);
    h().expectRun(RescanOf(3), 2, "", "iscsiadm: Could not get host for sid 3.\n");
    KxRescanReport r = Rescan();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message, "the rescan of session 3 of " + kIqn + " failed");
    EXPECT_EQ(r.error.code, 2);
    EXPECT_FALSE(r.error.name.empty());
    EXPECT_THAT(r.devices, ElementsAre(KxRescanDevice{"/dev/sdb", "disk", "5:0:0:1", kGiB, kGiB}));
    EXPECT_TRUE(tree().waits.empty()) << "no wait after a failed rescan";

    SetUp();
    Volume(true);
    Multipathd();
    ExpectRescan(3, "192.0.2.10", [this] { Grow("sdb", 2 * kGiB); });
    ExpectRescan(4, "192.0.2.11", [this] { Grow("sdc", 2 * kGiB); });
    h().expectRun(kPaths, 0, "sdb 3600 mpatha\nsdc 3600 mpatha\n");
    h().expectRun(kResize, 1, "fail\n");
    r = Rescan(AllPortals());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message, "multipathd could not resize map mpatha: fail");
    ExpectHostWording(r.error.hint);
    EXPECT_THAT(r.actions, ElementsAre("rescan session 3", "rescan session 4"));
    EXPECT_EQ(r.devices.back(), (KxRescanDevice{"/dev/mapper/mpatha", "multipath", "", kGiB, kGiB}));
    EXPECT_THAT(r.notes, Contains(kNotGrown));
}

// multipathd's answer to a resize is no size: the map's own size is read again until it shows
// its paths', within the wait, and a multipathd that has no resize command is named as such.
TEST_F(RescanTest, AResizedMapIsReadAgain) {
    const std::string reference =
        "multipath-tools v0.4.8 (08/02, 2007)\nCLI commands reference:\n list|show paths\n list|show "
        "maps|multipaths\n add path $path\n";
    const std::string keeps = "map mpatha keeps its size of 1073741824 bytes (its paths show 2147483648 bytes)";
    struct Row {
        const char* name;
        std::string answer;
        bool grows;           // the map shows its paths' size a moment after the answer
        bool waits;           // the whole wait passes
        std::string message;  // empty: the rescan succeeds
        const char* next;
    } rows[] = {
        {"the map grows a moment after the ok", "ok\n", true, false, "", nullptr},
        // Regression: an "ok" was taken for the map's new size, and the rescan succeeded.
        {"the map keeps its size after the ok", "ok\n", false, true,
         "multipathd answered ok to the resize of map mpatha, but after 5 s it still shows 1073741824 bytes (its "
         "paths show 2147483648 bytes)",
         "resize-unchanged"},
        {"a multipathd without the command answers with its command reference", reference, false, false,
         "this multipathd has no resize command (multipath-tools before 0.4.9): " + keeps +
             "; multipathd answered with its command reference (multipath-tools v0.4.8 (08/02, 2007))",
         "resize-no-command"},
        {"one that takes no command as arguments answers nothing", "", false, false,
         "this multipathd has no resize command (multipath-tools before 0.4.9): " + keeps +
             "; multipathd answered nothing",
         "resize-no-command"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Volume(true);
        Multipathd();
        ExpectRescan(3, "192.0.2.10", [this] { Grow("sdb", 2 * kGiB); });
        ExpectRescan(4, "192.0.2.11", [this] { Grow("sdc", 2 * kGiB); });
        h().expectRun(kPaths, 0, "sdb 3600 mpatha\nsdc 3600 mpatha\n");
        std::int64_t answered = 0;
        h().expectRun(kResize, 0, row.answer).after = [this, &row, &answered] {
            answered = tree().clock;
            if (row.grows) tree().changes.push_back([](FakeStorage& t) { t.blocks["dm-0"].sizeBytes = 2 * kGiB; });
        };
        KxCallRecord record;
        KxVolumeOptions options = AllPortals();
        options.waitSeconds = 5;
        options.record = &record;
        const KxRescanReport r = Rescan(options);
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        if (row.waits) {
            EXPECT_GE(tree().clock - answered, 5000) << "gave up before the wait was over";
        } else {
            EXPECT_LT(tree().clock - answered, 5000) << "waited for a size that was there or cannot come";
        }
        ASSERT_FALSE(record.actions.empty());
        const KxAction& resize = record.actions.back();
        EXPECT_EQ(resize.kind, KxActionResizeMap);
        const std::uint64_t map = row.grows ? 2 * kGiB : kGiB;
        EXPECT_EQ(r.devices.back(), (KxRescanDevice{"/dev/mapper/mpatha", "multipath", "", kGiB, map}));
        EXPECT_THAT(r.notes, Contains(kNotGrown));
        if (row.message.empty()) {
            ASSERT_TRUE(r.ok) << r.error.message;
            EXPECT_EQ(resize.state, KxActionDone);
            EXPECT_THAT(r.actions, ElementsAre("rescan session 3", "rescan session 4", "resize map mpatha"));
            continue;
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.message, row.message);
        EXPECT_EQ(resize.state, KxActionFailed);
        EXPECT_EQ(record.nextStep, row.next);
        EXPECT_EQ(r.error.hint, kxtk::findNextStep(row.next)->neutral);
        ExpectHostWording(r.error.hint);
        EXPECT_THAT(r.actions, ElementsAre("rescan session 3", "rescan session 4"));
    }
}

TEST_F(RescanTest, InvalidCallsRunNothing) {
    struct Row {
        const char* name;
        const char* portal;
        const char* iqn;
        KxVolumeOptions options;
        std::string message;
    };
    KxVolumeOptions tiny;
    tiny.size = 2;
    KxVolumeOptions long_wait;
    long_wait.waitSeconds = 3601;
    const Row rows[] = {
        {"null portal", nullptr, kIqn.c_str(), {}, "Invalid parameters"},
        {"null target", "192.0.2.10", nullptr, {}, "Invalid parameters"},
        {"not a portal", "[2001:db8::1", kIqn.c_str(), {}, "portal [[2001:db8::1] is not ADDRESS"},
        {"options too small", "192.0.2.10", kIqn.c_str(), tiny, "the options' size is 2"},
        {"a wait beyond an hour", "192.0.2.10", kIqn.c_str(), long_wait, "the wait must be 0 to 3600 s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Volume(false);
        const KxRescanReport r = KxRescanVolume(row.portal, row.iqn, row.options);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error.message, HasSubstr(row.message));
        EXPECT_TRUE(h().runs.empty());
    }
}

}  // namespace
