// KxAttachVolumeEx against the double: node.startup after the logon, a logon per iface and portal,
// CHAP brought to what is given, what the attach's discovery made taken back, and check mode,
// which runs only what reads and says what a real attach would change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "VolumeTargetSupport.h"
#include "fixtures/ReportFixtures.h"
#include "kxiscsi/KxVolume.h"

namespace {

using fakehost::FakeStorage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using volumetest::kIqn;
using volumetest::kRecords;
using volumetest::Node;
using volumetest::On;
using volumetest::Startup;

const std::string kPaths = "/sbin/multipathd show paths raw format '%d %w %m'";
const std::string kOther = "iqn.2026-12.test:vol2";
// The node records of the portal, read before and after a discovery, and its discovery record,
// which is there (a discovery of the portal made it before).
const std::string kAtPortal = "/sbin/iscsiadm -m node -p 192.0.2.10 -o show";
const std::string kDiscoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10";
const std::string kDiscoveryRecord = "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n";
const std::string kIfaces = "/sbin/iscsiadm -m iface";
const std::string kBuiltInIfaces =
    "default tcp,<empty>,<empty>,<empty>,<empty>\niser iser,<empty>,<empty>,<empty>,<empty>\n";

// A record of the target before an attach: node.startup manual unless given.
std::string Record(const std::string& address, const std::string& iface = "default",
                   const std::string& startup = "manual") {
    return plugintest::IfaceRecordText(kIqn, address, startup, iface);
}

// The CHAP settings of the target's record as -o show -S prints them.
std::string Chap(const std::string& user, const std::string& password) {
    return "# BEGIN RECORD 2.1.8\nnode.name = " + kIqn + "\nnode.session.auth.authmethod = CHAP\n" +
           "node.session.auth.username = " + user + "\nnode.session.auth.password = " + password +
           "\nnode.session.auth.username_in = <empty>\nnode.session.auth.password_in = <empty>\n# END RECORD\n";
}

class AttachExTest : public plugintest::ObjectTest {
public:
    // A session of the target through `address` and `iface`, with a controller and disk `disk`.
    void AddSession(int sid, const std::string& address, const std::string& iface, const std::string& disk) {
        const std::string host = "host" + std::to_string(sid + 2);
        tree().addSession(sid, kIqn, address, 3260, host).iface = iface;
        tree().addLun(sid, std::to_string(sid + 2) + ":0:0:0", 12);
        if (!disk.empty()) tree().addDisk(sid, std::to_string(sid + 2) + ":0:0:1", disk);
    }
    // The logon `command` makes that session.
    void ExpectLogon(const std::string& command, int sid, const std::string& address, const std::string& iface,
                     const std::string& disk) {
        h().expectRun(command, 0, "Login to [...] successful.\n").after = [=] {
            AddSession(sid, address, iface, disk);
        };
    }

    KxAttachReport Attach(const KxVolumeOptions& options, const char* portal = "192.0.2.10") {
        return KxAttachVolumeEx(object, portal, kIqn.c_str(), options);
    }
};

// node.startup is set after the logon, on the record logged on through, and only where it does not
// hold the value already; keep leaves it. A session there before counts as logged on through.
TEST_F(AttachExTest, NodeStartupFollowsTheLogon) {
    struct Row {
        const char* name;
        KxStartupChoice choice;
        std::string held;
        bool attached;              // the session is there before the call
        std::string set;            // the value set; empty: no update runs
        std::string connHeld = "";  // node.conn[0].startup; empty: the listing has none
    } rows[] = {
        {"default: automatic after the logon", KxStartupDefault, "manual", false, "automatic"},
        {"already automatic: no update", KxStartupDefault, "automatic", false, "", "automatic"},
        {"keep leaves manual", KxStartupKeep, "manual", false, ""},
        {"manual asked for", KxStartupManual, "automatic", false, "manual"},
        {"attached before, record still manual", KxStartupDefault, "manual", true, "automatic"},
        // The boot's login matches node.conn[0].startup too: one that differs is set with it.
        {"node.conn[0].startup still manual", KxStartupDefault, "automatic", false, "automatic", "manual"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.attached) AddSession(3, "192.0.2.10", "default", "sdb");
        h().expectRun(kRecords, 0, plugintest::IfaceRecordText(kIqn, "192.0.2.10", row.held, "default", row.connHeld));
        if (!row.attached) ExpectLogon(Node("192.0.2.10:3260") + " -l", 3, "192.0.2.10", "default", "sdb");
        if (!row.set.empty()) h().expectRun(Startup("192.0.2.10:3260", row.set), 0);
        KxVolumeOptions options;
        options.startup = row.choice;
        const KxAttachReport r = Attach(options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        std::vector<std::string> actions;
        if (!row.attached) actions.push_back("log on to " + On("192.0.2.10:3260"));
        if (!row.set.empty()) actions.push_back("set node.startup " + row.set + " on " + On("192.0.2.10:3260"));
        EXPECT_EQ(r.actions, actions);
        EXPECT_EQ(r.changed, !actions.empty());
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.records[0].portal, "192.0.2.10:3260");
        EXPECT_EQ(r.records[0].startup, row.set.empty() ? row.held : row.set);
        EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
        for (const fakehost::Run& run : h().runs) {
            SCOPED_TRACE(run.command);
            EXPECT_EQ(run.underLock, run.command != kRecords) << "a change of the node database holds the lock";
        }
        EXPECT_FALSE(h().lockHeld) << "the lock goes before the wait";
    }
}

TEST_F(AttachExTest, ARepeatedAttachChangesNothing) {
    AddSession(3, "192.0.2.10", "default", "sdb");
    h().expectRun(kRecords, 0, Record("192.0.2.10", "default", "automatic"));
    const KxAttachReport r = Attach({});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed());
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.actions.empty());
    EXPECT_THAT(r.notes, Contains("already attached"));
    EXPECT_THAT(r.notes, Contains("already logged on through 192.0.2.10:3260 (iface default) (session 3)"));
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
    EXPECT_TRUE(h().lockCalls.empty());
}

// The same scenario checked and run: the check runs only what reads (the listing of the records,
// their CHAP settings, the discovery record and the iface records) and, where there is no record,
// a discovery that writes none, touches no device, waits for nothing, and lists the very actions
// that the real attach then makes.
TEST_F(AttachExTest, ACheckListsWhatTheAttachDoesAndChangesNothing) {
    struct Run {
        std::string command;
        int result;
        std::string out;
        std::function<void(AttachExTest&)> after;
    };
    const std::string offer = "192.0.2.10:3260,1 " + kIqn + "\n";
    struct Row {
        const char* name;
        std::function<void(AttachExTest&, KxVolumeOptions&)> setUp;
        std::vector<Run> check;  // what the check runs
        std::vector<Run> real;   // what the attach runs
        std::vector<std::string> actions;
    };
    const auto logon = [](const std::string& address, int sid, const std::string& disk) {
        return [=](AttachExTest& t) { t.AddSession(sid, address, "default", disk); };
    };
    const std::vector<Row> rows = {
        {"no record: a discovery first",
         [](AttachExTest&, KxVolumeOptions&) {},
         {{kRecords, 21, "", {}},
          {kDiscoverydb + " -o show", 0, kDiscoveryRecord, {}},
          {kDiscoverydb + " --discover -o nonpersistent", 0, offer, {}},
          {kIfaces, 0, kBuiltInIfaces, {}}},
         {{kRecords, 21, "", {}},
          {kAtPortal, 21, "", {}},
          {kDiscoverydb + " -o show", 0, kDiscoveryRecord, {}},
          {kDiscoverydb + " --discover -o new", 0, offer, {}},
          {kAtPortal, 0, Record("192.0.2.10"), {}},
          {kRecords, 0, Record("192.0.2.10"), {}},
          {Node("192.0.2.10:3260") + " -l", 0, "", logon("192.0.2.10", 3, "sdb")},
          {Startup("192.0.2.10:3260", "automatic"), 0, "", {}}},
         {"discover 192.0.2.10", "log on to " + On("192.0.2.10:3260"),
          "set node.startup automatic on " + On("192.0.2.10:3260")}},
        {"no record, every portal: the discovery's answer stands for the records in the check",
         [](AttachExTest&, KxVolumeOptions& o) { o.allPortals = true; },
         {{kRecords, 21, "", {}},
          {kDiscoverydb + " -o show", 0, kDiscoveryRecord, {}},
          {kDiscoverydb + " --discover -o nonpersistent", 0, offer + "192.0.2.11:3260,1 " + kIqn + "\n", {}},
          {kIfaces, 0, kBuiltInIfaces, {}}},
         {{kRecords, 21, "", {}},
          {kAtPortal, 21, "", {}},
          {kDiscoverydb + " -o show", 0, kDiscoveryRecord, {}},
          {kDiscoverydb + " --discover -o new", 0, offer + "192.0.2.11:3260,1 " + kIqn + "\n", {}},
          {kAtPortal, 0, Record("192.0.2.10"), {}},
          {kRecords, 0, Record("192.0.2.10") + Record("192.0.2.11"), {}},
          {Node("192.0.2.10:3260") + " -l", 0, "", logon("192.0.2.10", 3, "sdb")},
          {Node("192.0.2.11:3260") + " -l", 0, "", logon("192.0.2.11", 4, "sdc")},
          {Startup("192.0.2.10:3260", "automatic"), 0, "", {}},
          {Startup("192.0.2.11:3260", "automatic"), 0, "", {}}},
         {"discover 192.0.2.10", "log on to " + On("192.0.2.10:3260"), "log on to " + On("192.0.2.11:3260"),
          "set node.startup automatic on " + On("192.0.2.10:3260"),
          "set node.startup automatic on " + On("192.0.2.11:3260")}},
        {"a record, with CHAP",
         [](AttachExTest&, KxVolumeOptions& o) {
             o.chapUser = "lab";
             o.chapPassword = "S3cret";
         },
         {{kRecords, 0, Record("192.0.2.10"), {}},
          {Node("192.0.2.10:3260") + " -o show -S", 0, Record("192.0.2.10"), {}}},
         {{kRecords, 0, Record("192.0.2.10"), {}},
          {Node("192.0.2.10:3260") + " -o show -S", 0, Record("192.0.2.10"), {}},
          {Node("192.0.2.10:3260") +
               " --op=update --name=node.session.auth.authmethod --value=CHAP --name=node.session.auth.username "
               "--value=lab --name=node.session.auth.password --value=S3cret",
           0,
           "",
           {}},
          {Node("192.0.2.10:3260") + " -l", 0, "", logon("192.0.2.10", 3, "sdb")},
          {Startup("192.0.2.10:3260", "automatic"), 0, "", {}}},
         {"set CHAP on " + On("192.0.2.10:3260"), "log on to " + On("192.0.2.10:3260"),
          "set node.startup automatic on " + On("192.0.2.10:3260")}},
        {"every portal: the second one is missing",
         [](AttachExTest& t, KxVolumeOptions& o) {
             o.allPortals = true;
             t.AddSession(3, "192.0.2.10", "default", "sdb");
         },
         {{kRecords, 0, Record("192.0.2.10", "default", "automatic") + Record("192.0.2.11"), {}}},
         {{kRecords, 0, Record("192.0.2.10", "default", "automatic") + Record("192.0.2.11"), {}},
          {Node("192.0.2.11:3260") + " -l", 0, "", logon("192.0.2.11", 4, "sdc")},
          {Startup("192.0.2.11:3260", "automatic"), 0, "", {}}},
         {"log on to " + On("192.0.2.11:3260"), "set node.startup automatic on " + On("192.0.2.11:3260")}},
        {"attached: nothing to do",
         [](AttachExTest& t, KxVolumeOptions&) { t.AddSession(3, "192.0.2.10", "default", "sdb"); },
         {{kRecords, 0, Record("192.0.2.10", "default", "automatic"), {}}},
         {{kRecords, 0, Record("192.0.2.10", "default", "automatic"), {}}},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool check : {true, false}) {
            SCOPED_TRACE(check ? "check" : "real");
            SetUp();
            KxVolumeOptions options;
            options.check = check;
            row.setUp(*this, options);
            for (const Run& run : check ? row.check : row.real) {
                fakehost::ScriptedRun& scripted = h().expectRun(run.command, run.result, run.out);
                if (run.after) scripted.after = [this, after = run.after] { after(*this); };
            }
            const std::size_t sessionsBefore = tree().sessions.size();
            const KxAttachReport r = Attach(options);
            ASSERT_TRUE(r.ok) << r.error.message;
            EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
            EXPECT_EQ(r.actions, row.actions);
            EXPECT_EQ(r.changed, !row.actions.empty());
            if (check) {
                EXPECT_TRUE(h().lockCalls.empty()) << "a check takes no lock: it changes nothing";
                EXPECT_TRUE(tree().writes.empty()) << "no rescan";
                EXPECT_TRUE(tree().waits.empty()) << "no wait";
                EXPECT_EQ(tree().sessions.size(), sessionsBefore);
                EXPECT_EQ(r.sessions.size(), sessionsBefore) << "the sessions there now";
                EXPECT_THAT(r.notes, Contains(HasSubstr("check: nothing was changed")));
            } else {
                EXPECT_FALSE(r.devices.empty());
            }
            for (const fakehost::LogRecord& line : h().log) EXPECT_THAT(line.text, Not(HasSubstr("S3cret")));
        }
    }
}

// Two iface records on one portal: a logon through each (the one without a record discovered
// through its iface first), two sessions through one portal, both waited for until the map over
// their two disks is there. Another iface's session through the portal is none of the attach's.
TEST_F(AttachExTest, TwoIfacesThroughOnePortalGiveTwoSessionsAndOneMap) {
    tree().processes.insert("multipathd");
    AddSession(7, "192.0.2.10", "other", "sdd");
    h().expectRun(kRecords, 0, Record("192.0.2.10", "eth1-a"));
    h().expectRun(kAtPortal, 0, Record("192.0.2.10", "eth1-a"));
    h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
    h().expectRun(kDiscoverydb + " -I eth1-b --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(kAtPortal, 0, Record("192.0.2.10", "eth1-a") + Record("192.0.2.10", "eth1-b"));
    h().expectRun(kRecords, 0, Record("192.0.2.10", "eth1-a") + Record("192.0.2.10", "eth1-b"));
    // The disks come late, one session after the other.
    ExpectLogon(Node("192.0.2.10:3260", "eth1-a") + " -l", 3, "192.0.2.10", "eth1-a", "");
    ExpectLogon(Node("192.0.2.10:3260", "eth1-b") + " -l", 4, "192.0.2.10", "eth1-b", "");
    h().expectRun(Startup("192.0.2.10:3260", "automatic", "eth1-a"), 0);
    h().expectRun(Startup("192.0.2.10:3260", "automatic", "eth1-b"), 0);
    tree().changes.push_back([](FakeStorage& t) {
        t.addDisk(3, "5:0:0:1", "sdb");
        t.addLun(4, "6:0:0:1", 0);
    });
    tree().changes.push_back([](FakeStorage& t) { t.addDisk(4, "6:0:0:1", "sdc"); });
    h().expectRun(kPaths, 0, "sdb 36001405aaa mpatha\nsdc 36001405aaa mpatha\nsdd 36001405ddd [orphan]\n");
    tree().changes.push_back([](FakeStorage& t) { t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"}); });
    const char* const ifaces[] = {"eth1-a", "eth1-b", nullptr};
    KxVolumeOptions options;
    options.ifaces = ifaces;
    const KxAttachReport r = Attach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    ASSERT_EQ(r.sessions.size(), 2u);
    EXPECT_EQ(r.sessions[0].sid, 3);
    EXPECT_EQ(r.sessions[1].sid, 4);
    EXPECT_EQ(r.sessions[1].portal, "192.0.2.10:3260");
    EXPECT_THAT(r.devices, ElementsAre("/dev/mapper/mpatha"));
    ASSERT_EQ(r.maps.size(), 1u);
    EXPECT_THAT(r.maps[0].on, ElementsAre("/dev/sdb", "/dev/sdc"));
    EXPECT_THAT(r.actions,
                ElementsAre("discover 192.0.2.10 through iface eth1-b", "log on to " + On("192.0.2.10:3260", "eth1-a"),
                            "log on to " + On("192.0.2.10:3260", "eth1-b"),
                            "set node.startup automatic on " + On("192.0.2.10:3260", "eth1-a"),
                            "set node.startup automatic on " + On("192.0.2.10:3260", "eth1-b")));
    EXPECT_EQ(r.records.size(), 2u);
    EXPECT_THAT(r.notes, Contains(HasSubstr("discovered 192.0.2.10 through iface eth1-b")));
}

// The session of one iface is there, the other iface's is not: only that logon runs.
TEST_F(AttachExTest, AnIfaceWithItsSessionIsNotLoggedOnAgain) {
    AddSession(3, "192.0.2.10", "eth1-a", "sdb");
    h().expectRun(kRecords, 0, Record("192.0.2.10", "eth1-a", "automatic") + Record("192.0.2.10", "eth1-b"));
    ExpectLogon(Node("192.0.2.10:3260", "eth1-b") + " -l", 4, "192.0.2.10", "eth1-b", "sdc");
    h().expectRun(Startup("192.0.2.10:3260", "automatic", "eth1-b"), 0);
    const char* const ifaces[] = {"eth1-a", "eth1-b", nullptr};
    KxVolumeOptions options;
    options.ifaces = ifaces;
    const KxAttachReport r = Attach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdb", "/dev/sdc"));
    EXPECT_THAT(r.notes, Not(Contains("already attached")));
}

// CHAP given for a target attached already is brought onto its record (the session keeps running
// with what it logged on with): a rotated password is the one setting written, a change; the same
// password again writes nothing and changes nothing.
TEST_F(AttachExTest, ChapOnAnAttachedTargetIsBroughtToWhatIsGiven) {
    struct Row {
        const char* name;
        std::string held;  // the password the record holds
        bool update;
    } rows[] = {
        {"a rotated password", "old pw", true},
        {"the same password", "S3cret", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        AddSession(3, "192.0.2.10", "default", "sdb");
        h().expectRun(kRecords, 0, Record("192.0.2.10", "default", "automatic"));
        h().expectRun(Node("192.0.2.10:3260") + " -o show -S", 0, Chap("lab", row.held));
        if (row.update)
            h().expectRun(Node("192.0.2.10:3260") + " --op=update --name=node.session.auth.password --value=S3cret", 0);
        KxVolumeOptions options;
        options.chapUser = "lab";
        options.chapPassword = "S3cret";
        const KxAttachReport r = Attach(options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.changed, row.update);
        EXPECT_EQ(r.actions, row.update ? std::vector<std::string>{"set CHAP on " + On("192.0.2.10:3260")}
                                        : std::vector<std::string>{});
        EXPECT_THAT(r.notes, Contains("already attached"));
        plugintest::ExpectSecretsKeptOut({"S3cret", "old pw"}, r.notes);
    }
}

// The records that the attach's discovery made of the other targets the portal offers go again
// at once, before the logon: nobody asked for them, and a boot would log on to them. A record of
// another target that was there before stays. The other targets' changes may run again from the
// logon on.
TEST_F(AttachExTest, TheRecordsItsDiscoveryMadeOfOtherTargetsAreTakenBack) {
    const std::string old = "iqn.2026-12.test:old";
    h().expectRun(kRecords, 21, "", "iscsiadm: No records found\n");
    h().expectRun(kAtPortal, 0, plugintest::IfaceRecordText(old, "192.0.2.10", "automatic"));
    h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
    h().expectRun(kDiscoverydb + " --discover -o new", 0,
                  "192.0.2.10:3260,1 " + old + "\n192.0.2.10:3260,1 " + kIqn + "\n192.0.2.10:3260,1 " + kOther + "\n");
    h().expectRun(kAtPortal, 0,
                  plugintest::IfaceRecordText(old, "192.0.2.10", "automatic") + Record("192.0.2.10") +
                      plugintest::IfaceRecordText(kOther, "192.0.2.10", "automatic"));
    h().expectRun(kRecords, 0, Record("192.0.2.10"));
    h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kOther + " -p 192.0.2.10:3260 -I default", 0);
    ExpectLogon(Node("192.0.2.10:3260") + " -l", 3, "192.0.2.10", "default", "sdb");
    h().expectRun(Startup("192.0.2.10:3260", "automatic"), 0);
    KxCallRecord record;
    KxVolumeOptions options;
    options.record = &record;
    const KxAttachReport r = Attach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    const std::string takeBack = "take back node record " + kOther + " at 192.0.2.10:3260 (iface default)";
    EXPECT_THAT(r.actions, ElementsAre("discover 192.0.2.10", takeBack, "log on to " + On("192.0.2.10:3260"),
                                       "set node.startup automatic on " + On("192.0.2.10:3260")));
    EXPECT_THAT(r.notes, Contains("took back the node records its discovery made of " + kOther +
                                  ", which the attach was not asked for"));
    ASSERT_EQ(record.actions.size(), 4u);
    EXPECT_EQ(record.actions[1].kind, KxActionDeleteRecord);
    EXPECT_EQ(record.actions[1].state, KxActionTakenBack);
    EXPECT_EQ(record.actions[1].target, kOther);
    // The discovery and its take-back change records of other targets, under the whole node
    // database's lock; from the logon on only this target's records change, under its own lock.
    std::vector<std::string> scopes;
    for (const fakehost::Run& run : h().runs) scopes.push_back(run.lockScope);
    EXPECT_THAT(scopes, ElementsAre("", "*", "*", "*", "*", "*", "*", kIqn, kIqn));
    EXPECT_THAT(h().lockCalls, ElementsAre("tryTake", "narrowTo", "release"));
}

// A logon that fails takes back what the attach changed for it: the record its discovery made of
// the target (no session goes through it), or the CHAP settings it changed on a record that was
// there before, set back in one update. The logon's failure stays the call's reason.
TEST_F(AttachExTest, AFailedLogonTakesBackWhatTheAttachChanged) {
    const std::string refused =
        "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization "
        "failure)\n";
    struct Row {
        const char* name;
        std::function<void(AttachExTest&)> runs;
        bool chap;
        std::vector<std::string> actions;
        std::vector<KxActionState> states;  // of every step in the call record
    };
    const std::vector<Row> rows = {
        {"the record its discovery made",
         [refused](AttachExTest& t) {
             t.h().expectRun(kRecords, 21, "", "iscsiadm: No records found\n");
             t.h().expectRun(kAtPortal, 21, "", "iscsiadm: No records found\n");
             t.h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
             t.h().expectRun(kDiscoverydb + " --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
             t.h().expectRun(kAtPortal, 0, Record("192.0.2.10"));
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
             t.h().expectRun(Node("192.0.2.10:3260") + " -l", 24, "", refused);
             t.h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260 -I default", 0);
         },
         false,
         {"discover 192.0.2.10", "take back node record " + On("192.0.2.10:3260")},
         {KxActionTakenBack, KxActionFailed, KxActionTakenBack}},
        {"CHAP on a record there before",
         [refused](AttachExTest& t) {
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
             t.h().expectRun(Node("192.0.2.10:3260") + " -o show -S", 0, Chap("lab", "old pw"));
             t.h().expectRun(Node("192.0.2.10:3260") + " --op=update --name=node.session.auth.password --value=S3cret",
                             0);
             t.h().expectRun(Node("192.0.2.10:3260") + " -l", 24, "", refused);
             t.h().expectRun(
                 Node("192.0.2.10:3260") + " --op=update --name=node.session.auth.password --value='old pw'", 0);
         },
         true,
         {"set CHAP on " + On("192.0.2.10:3260"), "take back CHAP on " + On("192.0.2.10:3260")},
         {KxActionTakenBack, KxActionFailed, KxActionTakenBack}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.runs(*this);
        KxCallRecord record;
        KxVolumeOptions options;
        options.record = &record;
        if (row.chap) {
            options.chapUser = "lab";
            options.chapPassword = "S3cret";
        }
        const KxAttachReport r = Attach(options);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.error.code, 24);
        EXPECT_EQ(r.error.message,
                  "logon to target " + kIqn + " through portal 192.0.2.10:3260 (iface default) failed");
        EXPECT_EQ(r.actions, row.actions);
        std::vector<KxActionState> states;
        for (const KxAction& step : record.actions) states.push_back(step.state);
        EXPECT_EQ(states, row.states);
        if (!row.chap) {
            EXPECT_THAT(r.notes, Contains("took back the node records of " + kIqn +
                                          " that it made: 192.0.2.10:3260 (iface default)"));
        } else {
            EXPECT_FALSE(r.changed) << "the record holds what it held";
        }
        plugintest::ExpectSecretsKeptOut({"S3cret", "old pw"}, r.notes);
        EXPECT_TRUE(tree().waits.empty()) << "no wait after a failed logon";
    }
}

// One of two paths fails its logon, with CHAP given. With min-paths 1 (the default) the attach
// goes on with the path it got. With min-paths 2 it logs off again what it logged on and sets
// the CHAP back on every record; where that logoff fails, the record its session still goes
// through keeps what it logged on with (set back, a boot's logon through it would offer the
// password the target no longer takes).
TEST_F(AttachExTest, APathThatFailsItsLogonCountsAgainstMinPaths) {
    struct Row {
        const char* name;
        int minPaths;
        int logoff;  // exit status of the logoff through eth1-a; -1: none runs
        bool ok;
        std::vector<std::string> takenBack;  // the ifaces whose CHAP is set back
    } rows[] = {
        {"min-paths 1 goes on with one path", 0, -1, true, {}},
        {"min-paths 2 logs off and sets CHAP back", 2, 0, false, {"eth1-a", "eth1-b"}},
        {"a session still there keeps its CHAP", 2, 2, false, {"eth1-b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kRecords, 0, Record("192.0.2.10", "eth1-a") + Record("192.0.2.10", "eth1-b"));
        for (const std::string iface : {"eth1-a", "eth1-b"}) {
            h().expectRun(Node("192.0.2.10:3260", iface) + " -o show -S", 0, Chap("lab", "old pw"));
            h().expectRun(
                Node("192.0.2.10:3260", iface) + " --op=update --name=node.session.auth.password --value=S3cret", 0);
            if (iface == "eth1-a") ExpectLogon(Node("192.0.2.10:3260", iface) + " -l", 3, "192.0.2.10", iface, "sdb");
        }
        h().expectRun(Node("192.0.2.10:3260", "eth1-b") + " -l", 24, "", "iscsiadm: Login failed (24)\n");
        if (row.logoff == 0) {
            h().expectRun(Node("192.0.2.10:3260", "eth1-a") + " -u", 0).after = [] { tree().removeSession(3); };
        } else if (row.logoff > 0) {
            h().expectRun(Node("192.0.2.10:3260", "eth1-a") + " -u", row.logoff, "", "iscsiadm: logout failed\n");
        }
        for (const std::string& iface : row.takenBack) {
            h().expectRun(
                Node("192.0.2.10:3260", iface) + " --op=update --name=node.session.auth.password --value='old pw'", 0);
        }
        if (row.ok) {
            h().expectRun(Startup("192.0.2.10:3260", "automatic", "eth1-a"), 0);
            h().expectRun(Startup("192.0.2.10:3260", "automatic", "eth1-b"), 0);
        }
        const char* const ifaces[] = {"eth1-a", "eth1-b", nullptr};
        KxVolumeOptions options;
        options.ifaces = ifaces;
        options.chapUser = "lab";
        options.chapPassword = "S3cret";
        options.minPaths = row.minPaths;
        const KxAttachReport r = Attach(options);
        EXPECT_EQ(r.ok, row.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        if (row.ok) {
            EXPECT_THAT(r.notes, Contains(HasSubstr("goes on with 1 of 2 paths")));
            continue;
        }
        EXPECT_EQ(r.error.code, 24);
        EXPECT_THAT(r.error.message, HasSubstr("1 of 2 paths came up, 2 needed"));
        std::vector<std::string> actions = {"set CHAP on " + On("192.0.2.10:3260", "eth1-a"),
                                            "log on to " + On("192.0.2.10:3260", "eth1-a"),
                                            "set CHAP on " + On("192.0.2.10:3260", "eth1-b")};
        if (row.logoff == 0) actions.push_back("log off " + On("192.0.2.10:3260", "eth1-a"));
        for (const std::string& iface : row.takenBack) {
            actions.push_back("take back CHAP on " + On("192.0.2.10:3260", iface));
        }
        EXPECT_EQ(r.actions, actions);
    }
}

// Two portals, one logon failed: under find_multipaths multipathd keeps the lone path as an
// orphan, and the attach has it mapped (its WWID into the wwids file, multipathd asked to take it
// again) so that the host uses a map the other path can join later. What that leaves is said;
// what it added goes again where no map comes of it. multipath's answers are the lab's (0.9.4,
// tests/unit/fixtures/faults-multipath-*): -v3 says "wrote wwid" only when it wrote one.
TEST_F(AttachExTest, ALonePathOfTwoPortalsIsMappedWhereMultipathdKeepsItAnOrphan) {
    const std::string wwid = "360000000000000000e00000000050001";
    const std::string add = "/sbin/multipath -v3 -a /dev/sdb";
    const std::string addPath = "/sbin/multipathd add path sdb";
    const std::string takeBack = "/sbin/multipath -w /dev/sdb";
    const std::string wrote = reportfixtures::Read("faults-multipath-a-wrote.out");
    const std::string wroteLine = reportfixtures::Read("faults-multipath-a-wrote.err");
    const std::string there = reportfixtures::Read("faults-multipath-a-there.out");
    const std::string thereLines = reportfixtures::Read("faults-multipath-a-there.err");
    const std::string removed = reportfixtures::Read("faults-multipath-w.out");
    const auto mapped = [=](AttachExTest& t) { t.tree().addMap("dm-0", "mpatha", "mpath-" + wwid, {"sdb"}); };
    struct Run {
        std::string command;
        int result;
        std::string out;
        std::string err;
        std::function<void(AttachExTest&)> after = {};
    };
    struct Row {
        const char* name;
        bool allPortals;
        std::vector<Run> runs;  // after the logons and node.startup
        bool ok;
        std::string device;
        std::vector<std::string> wwidActions;
        std::vector<KxActionState> wwidStates;  // of the call record's steps of that kind
        std::string note;
    };
    const std::vector<Row> rows = {
        {"mapped: the WWID added, the map awaited",
         true,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""},
          {kPaths, 0, "sdb " + wwid + " [orphan]\n", ""},
          {add, 0, wrote, wroteLine},
          {addPath, 0, "ok\n", "", mapped}},
         true,
         "/dev/mapper/mpatha",
         {"add WWID " + wwid + " of /dev/sdb to multipath's wwids file"},
         {KxActionDone},
         "/dev/sdb is the one path of " + kIqn + " so far: multipathd made map mpatha over it"},
        {"its WWID in the file already: mapped, and no change of this call",
         true,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""},
          {kPaths, 0, "sdb " + wwid + " [orphan]\n", ""},
          {add, 0, there, thereLines},
          {addPath, 0, "ok\n", "", mapped}},
         true,
         "/dev/mapper/mpatha",
         {},
         {},
         "multipathd made map mpatha over it"},
        {"a multipath without -a: the disk as it is, said",
         true,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""},
          {kPaths, 0, "sdb " + wwid + " [orphan]\n", ""},
          {add, 1, "", "multipath: invalid option -- 'a'\nUsage: ...\n"}},
         true,
         "/dev/sdb",
         {},
         {KxActionFailed},
         "this multipath cannot add a WWID to its wwids file (no -a: multipath-tools before 0.6.0): /dev/sdb is "
         "used without a map"},
        {"multipathd refuses the path: the WWID goes again",
         true,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""},
          {kPaths, 0, "sdb " + wwid + " [orphan]\n", ""},
          {add, 0, wrote, wroteLine},
          {addPath, 1, "fail\n", ""},
          {takeBack, 0, removed, ""}},
         true,
         "/dev/sdb",
         {"add WWID " + wwid + " of /dev/sdb to multipath's wwids file",
          "take back WWID " + wwid + " from multipath's wwids file"},
         {KxActionTakenBack, KxActionTakenBack},
         "multipathd did not take /dev/sdb as a path (fail): it is used without a map"},
        {"no map comes: the attach fails, the WWID goes again",
         true,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""},
          {kPaths, 0, "sdb " + wwid + " [orphan]\n", ""},
          {add, 0, wrote, wroteLine},
          {addPath, 0, "ok\n", ""},
          {takeBack, 0, removed, ""}},
         false,
         "/dev/sdb",
         {"add WWID " + wwid + " of /dev/sdb to multipath's wwids file",
          "take back WWID " + wwid + " from multipath's wwids file"},
         {KxActionTakenBack, KxActionTakenBack},
         ""},
        // multipathd lists no blacklisted disk: nothing would map it.
        {"blacklisted: left alone",
         true,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""}, {kPaths, 0, "", ""}},
         true,
         "/dev/sdb",
         {},
         {},
         ""},
        // One portal asked for: a lone path is what find_multipaths keeps unmapped on purpose.
        {"one portal: no map asked for",
         false,
         {{"/sbin/multipath -c /dev/sdb", 1, "", ""}},
         true,
         "/dev/sdb",
         {},
         {},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().processes.insert("multipathd");
        if (row.allPortals) {
            h().expectRun(kRecords, 0, Record("192.0.2.10") + Record("192.0.2.11"));
            ExpectLogon(Node("192.0.2.10:3260") + " -l", 3, "192.0.2.10", "default", "sdb");
            h().expectRun(Node("192.0.2.11:3260") + " -l", 8, "",
                          "iscsiadm: Could not login to [iface: default, target: " + kIqn +
                              ", portal: 192.0.2.11,3260].\niscsiadm: initiator reported error (8 - connection timed "
                              "out)\niscsiadm: Could not log into all portals\n");
            h().expectRun(Startup("192.0.2.10:3260", "automatic"), 0);
            h().expectRun(Startup("192.0.2.11:3260", "automatic"), 0);
        } else {
            h().expectRun(kRecords, 0, Record("192.0.2.10"));
            ExpectLogon(Node("192.0.2.10:3260") + " -l", 3, "192.0.2.10", "default", "sdb");
            h().expectRun(Startup("192.0.2.10:3260", "automatic"), 0);
        }
        for (const Run& run : row.runs) {
            fakehost::ScriptedRun& scripted = h().expectRun(run.command, run.result, run.out, run.err);
            if (run.after) scripted.after = [this, after = run.after] { after(*this); };
        }
        KxCallRecord record;
        KxVolumeOptions options;
        options.allPortals = row.allPortals;
        options.record = &record;
        const KxAttachReport r = Attach(options);
        EXPECT_EQ(r.ok, row.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        if (row.ok) {
            EXPECT_THAT(r.devices, ElementsAre(row.device));
        } else {
            EXPECT_THAT(r.error.message, HasSubstr("the multipath map over the lone path of " + kIqn));
            EXPECT_THAT(r.error.message, HasSubstr("/dev/sdb"));
        }
        std::vector<std::string> wwidActions;
        for (const std::string& action : r.actions) {
            if (action.find("WWID") != std::string::npos) wwidActions.push_back(action);
        }
        EXPECT_EQ(wwidActions, row.wwidActions);
        std::vector<KxActionState> states;
        for (const KxAction& step : record.actions) {
            if (step.kind != KxActionAddWwid) continue;
            states.push_back(step.state);
            EXPECT_EQ(step.value, wwid);
            EXPECT_EQ(step.target, kIqn);
        }
        EXPECT_EQ(states, row.wwidStates);
        if (!row.note.empty()) {
            EXPECT_THAT(r.notes, Contains(HasSubstr(row.note)));
        }
        if (row.allPortals) {
            EXPECT_THAT(r.notes, Contains(HasSubstr("the logon failed through 192.0.2.11:3260")));
        }
    }
}

// No secret in a log line, a note, an action or the error, also when iscsiadm echoes one.
TEST_F(AttachExTest, NoSecretLeavesTheCall) {
    h().expectRun(kRecords, 21, "", "iscsiadm: No records found\n");
    h().expectRun(kAtPortal, 21, "", "iscsiadm: No records found\n");
    h().expectRun(kDiscoverydb + " -o show -S", 0, kDiscoveryRecord);
    h().expectRun(
        kDiscoverydb +
            " -o update -n discovery.sendtargets.auth.authmethod -v CHAP -n discovery.sendtargets.auth.username"
            " -v disc -n discovery.sendtargets.auth.password -v 'D1sc pw'",
        0);
    h().expectRun(kDiscoverydb + " --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(kAtPortal, 0, Record("192.0.2.10"));
    h().expectRun(kRecords, 0, Record("192.0.2.10"));
    h().expectRun(Node("192.0.2.10:3260") + " -o show -S", 0, Record("192.0.2.10"));
    h().expectRun(Node("192.0.2.10:3260") +
                      " --op=update --name=node.session.auth.authmethod --value=CHAP --name=node.session.auth.username "
                      "--value=lab --name=node.session.auth.password --value='S3cret pw' "
                      "--name=node.session.auth.username_in --value=target --name=node.session.auth.password_in "
                      "--value='Mutu4l pw'",
                  0);
    h().expectRun(Node("192.0.2.10:3260") + " -l", 24, "",
                  "iscsiadm: login with 'S3cret pw' and 'Mutu4l pw' failed (24 - iSCSI login failed due to "
                  "authorization failure)\n");
    // The record the discovery made goes again, its CHAP with it.
    h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260 -I default", 0);
    KxVolumeOptions options;
    options.chapUser = "lab";
    options.chapPassword = "S3cret pw";
    options.chapUserIn = "target";
    options.chapPasswordIn = "Mutu4l pw";
    options.discoveryChapUser = "disc";
    options.discoveryChapPassword = "D1sc pw";
    const KxAttachReport r = Attach(options);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_EQ(r.error.code, 24);
    EXPECT_TRUE(r.changed) << "the discovery record keeps its CHAP";
    std::vector<std::string> texts = {r.error.message, r.error.hint, r.error.meaning};
    texts.insert(texts.end(), r.notes.begin(), r.notes.end());
    texts.insert(texts.end(), r.actions.begin(), r.actions.end());
    for (const fakehost::LogRecord& line : h().log) texts.push_back(line.text);
    for (const std::string& text : texts) {
        for (const char* secret : {"S3cret", "Mutu4l", "D1sc"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    EXPECT_TRUE(h().logged("Attach failed: " + r.error.message));
}

TEST_F(AttachExTest, InvalidCallsRunNothing) {
    struct Row {
        const char* name;
        std::function<void(KxVolumeOptions&)> setUp;
        std::string message;
    };
    const char* const badIfaces[] = {"eth1/a", nullptr};
    const std::vector<Row> rows = {
        {"no size", [](KxVolumeOptions& o) { o.size = 2; }, "the options' size is 2"},
        {"a startup no choice names", [](KxVolumeOptions& o) { o.startup = static_cast<KxStartupChoice>(9); },
         "the node.startup choice 9 is none of"},
        {"a CHAP user without a password", [](KxVolumeOptions& o) { o.chapUser = "lab"; }, "CHAP needs both"},
        {"a password with a line break",
         [](KxVolumeOptions& o) {
             o.chapUser = "lab";
             o.chapPassword = "S3cret\nx";
         },
         "password"},
        {"an iface name with a slash", [&](KxVolumeOptions& o) { o.ifaces = badIfaces; }, "iface name number 1"},
        {"a wait past an hour", [](KxVolumeOptions& o) { o.waitSeconds = 3601; }, "the wait must be"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        KxVolumeOptions options;
        row.setUp(options);
        const KxAttachReport r = Attach(options);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error.message, HasSubstr(row.message));
        EXPECT_THAT(r.error.message, Not(HasSubstr("S3cret")));
        EXPECT_TRUE(h().runs.empty());
        EXPECT_FALSE(r.changed);
    }
}

// A short size: the members past it are read as their defaults (a caller from before `startup`
// and `check` gets a real attach with node.startup automatic).
TEST_F(AttachExTest, MembersPastTheSizeAreTheirDefaults) {
    h().expectRun(kRecords, 0, Record("192.0.2.10"));
    ExpectLogon(Node("192.0.2.10:3260") + " -l", 3, "192.0.2.10", "default", "sdb");
    h().expectRun(Startup("192.0.2.10:3260", "automatic"), 0);
    KxVolumeOptions options;
    options.startup = KxStartupKeep;
    options.check = true;
    options.size = offsetof(KxVolumeOptions, startup);
    const KxAttachReport r = Attach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_EQ(r.records[0].startup, "automatic");
}

}  // namespace
