// The 1.2 node functions against the double: discovery that keeps node.startup, logon through
// ifaces with CHAP and mutual CHAP, logoff and deletion of what is there (and success without a
// change when nothing is), the check of each, the iface list, and the calls refused before any run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "VolumeTargetSupport.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxNextSteps.h"

namespace {

using fakehost::FakeStorage;
using plugintest::IfaceRecordText;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using volumetest::kIqn;
using volumetest::kRecords;

const std::string kOther = "iqn.2026-12.test:vol2";
const char* const kPortal = "192.0.2.10:3260";
const std::string kShowAll = "/sbin/iscsiadm -m node -o show";
const std::string kNode = "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10:3260";
const std::vector<std::string> kMarks = {"S3cret", "Mutu4l", "D1scov"};

// Every text of a report, for the secret check.
template <class Report>
std::vector<std::string> Texts(const Report& r) {
    std::vector<std::string> texts = r.notes;
    texts.insert(texts.end(), r.actions.begin(), r.actions.end());
    texts.insert(texts.end(), {r.error.message, r.error.hint, r.error.meaning});
    return texts;
}

class VolumeNodeTest : public plugintest::DoubleTest {
protected:
    void ExpectOnlyReadOnlyRuns() {
        EXPECT_TRUE(h().lockCalls.empty());
        for (const fakehost::Run& run : h().runs) {
            SCOPED_TRACE(run.command);
            EXPECT_TRUE(run.command.find(" -o show") != std::string::npos ||
                        run.command.find(" -o nonpersistent") != std::string::npos);
        }
    }
};

// Discovery rewrites the records that exist, node.startup too: what they held is read before
// and set back after, which is no action. The report lists every record the portal offers, the
// new ones as added.
TEST_F(VolumeNodeTest, DiscoveryKeepsTheNodeStartupOfRecordsThatExist) {
    const std::string discovery = "/sbin/iscsiadm -m discovery -t sendtargets -p 192.0.2.10:3260";
    const std::string offered = "192.0.2.10:3260,1 " + kIqn + "\n192.0.2.10:3260,1 " + kOther + "\n";
    const std::string restore = kNode + " -I default --op=update --name=node.startup --value=automatic";
    h().expectRun(kShowAll, 0, IfaceRecordText(kIqn, "192.0.2.10", "automatic"));
    h().expectRun(discovery, 0, offered);
    h().expectRun(kShowAll, 0,
                  IfaceRecordText(kIqn, "192.0.2.10", "manual") + IfaceRecordText(kOther, "192.0.2.10", "manual"));
    h().expectRun(restore, 0);
    const KxDiscoverReport r = KxDiscoverTargets(kPortal, {});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].record.target, kIqn);
    EXPECT_EQ(r.records[0].record.startup, "automatic") << "as it now is, restored";
    EXPECT_EQ(r.records[0].iface, "default");
    EXPECT_FALSE(r.records[0].added);
    EXPECT_EQ(r.records[1].record.target, kOther);
    EXPECT_EQ(r.records[1].record.portal, "192.0.2.10:3260");
    EXPECT_EQ(r.records[1].record.startup, "manual");
    EXPECT_TRUE(r.records[1].added);
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("discover 192.0.2.10:3260")) << "a restore is no action";
    EXPECT_THAT(r.notes, Contains(HasSubstr("node.startup automatic of " + kIqn +
                                            " at 192.0.2.10:3260 (iface "
                                            "default) restored")));
    // The lock is taken for the discovery and held to the end: the records read after it and
    // set back are read and written under it.
    ASSERT_EQ(h().runs.size(), 4u);
    EXPECT_FALSE(h().runs[0].underLock);
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(h().runs[i].underLock) << h().runs[i].command;
}

// With check the portal is asked without a record written: the same actions, `added` for what a
// discovery would add, and only read-only runs.
TEST_F(VolumeNodeTest, DiscoveryWithCheckWritesNothing) {
    struct Row {
        const char* name;
        std::string before;
        std::vector<bool> added;
        bool changed;
    } rows[] = {
        {"one new", IfaceRecordText(kIqn, "192.0.2.10", "automatic"), {false, true}, true},
        {"none new",
         IfaceRecordText(kIqn, "192.0.2.10", "automatic") + IfaceRecordText(kOther, "192.0.2.10", "manual"),
         {false, false},
         false},
        {"no records yet", "", {true, true}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kShowAll, row.before.empty() ? 21 : 0, row.before);
        h().expectRun("/sbin/iscsiadm -m discovery -t sendtargets -p 192.0.2.10:3260 -o nonpersistent", 0,
                      "192.0.2.10:3260,1 " + kIqn + "\n192.0.2.10:3260,1 " + kOther + "\n");
        KxVolumeOptions options;
        options.check = true;
        const KxDiscoverReport r = KxDiscoverTargets(kPortal, options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed());
        ExpectOnlyReadOnlyRuns();
        ASSERT_EQ(r.records.size(), row.added.size());
        for (size_t i = 0; i < r.records.size(); ++i) {
            EXPECT_EQ(r.records[i].added, row.added[i]) << i;
            EXPECT_EQ(r.records[i].iface, "default");
        }
        EXPECT_EQ(r.changed, row.changed);
        EXPECT_THAT(r.actions, ElementsAre("discover 192.0.2.10:3260"));
    }
}

// Through each iface, with discovery CHAP set once on the discovery record, no secret anywhere
// but on its own argument.
TEST_F(VolumeNodeTest, DiscoveryThroughIfacesWithDiscoveryChap) {
    const std::string db = "/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10:3260";
    const std::string update = " -o update -n discovery.sendtargets.auth.";
    h().expectRun(kShowAll, 21, "", "iscsiadm: No records found\n");
    h().expectRun(db + " -I eth1-a -o new", 0);
    h().expectRun(db + " -I eth1-a" + update + "authmethod -v CHAP", 0);
    h().expectRun(db + " -I eth1-a" + update + "username -v disc", 0);
    h().expectRun(db + " -I eth1-a" + update + "password -v 'D1scov pw'", 0);
    h().expectRun(db + " -I eth1-a --discover", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(db + " -I eth1-b --discover", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(kShowAll, 0,
                  IfaceRecordText(kIqn, "192.0.2.10", "manual", "eth1-a") +
                      IfaceRecordText(kIqn, "192.0.2.10", "manual", "eth1-b"));
    const char* const ifaces[] = {"eth1-a", "eth1-b", nullptr};
    KxVolumeOptions options;
    options.ifaces = ifaces;
    options.discoveryChapUser = "disc";
    options.discoveryChapPassword = "D1scov pw";
    const KxDiscoverReport r = KxDiscoverTargets(kPortal, options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_THAT(r.actions, ElementsAre("set discovery CHAP on 192.0.2.10:3260 (iface eth1-a)",
                                       "discover 192.0.2.10:3260 through iface eth1-a",
                                       "discover 192.0.2.10:3260 through iface eth1-b"));
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].iface, "eth1-a");
    EXPECT_EQ(r.records[1].iface, "eth1-b");
    EXPECT_TRUE(r.records[0].added && r.records[1].added);
    plugintest::ExpectSecretsKeptOut(kMarks, Texts(r));
}

TEST_F(VolumeNodeTest, APortalThatOffersNothingIsAnAnswer) {
    h().expectRun(kShowAll, 21, "", "");
    h().expectRun("/sbin/iscsiadm -m discovery -t sendtargets -p 192.0.2.10", 21, "", "iscsiadm: No portals found\n");
    const KxDiscoverReport r = KxDiscoverTargets("192.0.2.10", {});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(r.records.empty());
    EXPECT_FALSE(r.changed);
    EXPECT_THAT(r.notes, ElementsAre("portal 192.0.2.10 offers no target"));
}

// A session there already is no change and no CHAP update: sysfs says so before anything runs.
// Through ifaces, only the iface without a session logs on.
TEST_F(VolumeNodeTest, LogonWhereASessionIsThereChangesNothing) {
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5").iface = "eth1-a";
    KxVolumeOptions options;
    options.chapUser = "u";
    options.chapPassword = "S3cret";
    const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().runs.empty());
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.actions.empty());
    EXPECT_THAT(r.notes, ElementsAre("already logged on through 192.0.2.10:3260 (session 3)"));

    SetUp();
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5").iface = "eth1-a";
    h().expectRun(kRecords, 0,
                  IfaceRecordText(kIqn, "192.0.2.10", "manual", "eth1-a") +
                      IfaceRecordText(kIqn, "192.0.2.10", "manual", "eth1-b"));
    h().expectRun(kNode + " -I eth1-b -l", 0);
    const char* const ifaces[] = {"eth1-a", "eth1-b", nullptr};
    KxVolumeOptions through;
    through.ifaces = ifaces;
    const KxChangeReport two = KxLogOnTarget(kPortal, kIqn.c_str(), through);
    ASSERT_TRUE(two.ok) << two.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_TRUE(two.changed);
    EXPECT_THAT(two.actions, ElementsAre("log on to " + kIqn + " at 192.0.2.10:3260 (iface eth1-b)"));
    EXPECT_THAT(two.notes, ElementsAre("already logged on through 192.0.2.10:3260 (session 3) (iface eth1-a)",
                                       "logged on through 192.0.2.10:3260 (iface eth1-b)"));

    // Regression: a session that another logon is still making (not logged on yet) was taken as
    // there, and the logon reported success without waiting for the host lock behind it.
    SetUp();
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5").state = "FAILED";
    h().expectRun(kRecords, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual", "default"));
    h().expectRun(kNode + " -l", 15, "", "iscsiadm: default: 1 session requested, but 1 already present.\n");
    const KxChangeReport racing = KxLogOnTarget(kPortal, kIqn.c_str(), KxVolumeOptions{});
    ASSERT_TRUE(racing.ok) << racing.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_TRUE(h().runs.back().underLock) << "the logon runs under the host lock";
    EXPECT_FALSE(racing.changed);
}

// CHAP and mutual CHAP go onto the record before the logon; a logon that fails after them says
// that the record keeps them; no secret is in a line, a result or a command other than its own.
TEST_F(VolumeNodeTest, LogonWithMutualChap) {
    const std::string update = kNode + " --op=update --name=node.session.auth.";
    KxVolumeOptions options;
    options.chapUser = "lab";
    options.chapPassword = "S3cret pw";
    options.chapUserIn = "target";
    options.chapPasswordIn = "Mutu4l pw";
    for (const bool logonFails : {false, true}) {
        SCOPED_TRACE(logonFails ? "the logon fails" : "the logon works");
        SetUp();
        h().expectRun(kRecords, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
        h().expectRun(update + "authmethod --value=CHAP", 0);
        h().expectRun(update + "username --value=lab", 0);
        h().expectRun(update + "password --value='S3cret pw'", 0);
        h().expectRun(update + "username_in --value=target", 0);
        h().expectRun(update + "password_in --value='Mutu4l pw'", 0);
        h().expectRun(kNode + " -l", logonFails ? 24 : 0, "",
                      logonFails ? "iscsiadm: Login failed: Mutu4l pw S3cret pw rejected\n" : "");
        const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.ok, !logonFails);
        if (logonFails) {
            EXPECT_EQ(r.error.code, 24);
            EXPECT_THAT(r.error.message, HasSubstr("the logon failed, and the node record keeps them"));
            EXPECT_THAT(r.error.message, HasSubstr("mutual CHAP were set too"));
            EXPECT_TRUE(h().logged("Logon failed: " + r.error.message));
        } else {
            EXPECT_THAT(r.actions, ElementsAre("set CHAP on " + kIqn + " at 192.0.2.10:3260",
                                               "set mutual CHAP on " + kIqn + " at 192.0.2.10:3260",
                                               "log on to " + kIqn + " at 192.0.2.10:3260"));
        }
        plugintest::ExpectSecretsKeptOut(kMarks, Texts(r));
    }
}

// A host that hands over a call record gets each step as values, with how far it got, and the
// tool run that is the failure's reason with what it wrote (its secrets masked); a record of a
// version the host does not know of is left alone.
TEST_F(VolumeNodeTest, TheCallRecordHoldsTheStepsAndTheFailedRun) {
    const std::string update = kNode + " --op=update --name=node.session.auth.";
    struct Row {
        const char* name;
        int result;
        KxRunRecord::Stop stop;
        KxActionState logon;
        bool timedOut;
    } rows[] = {
        {"the target refuses the password", 24, KxRunRecord::NoStop, KxActionFailed, false},
        {"the logon is stopped at its timeout", 143, KxRunRecord::TimedOut, KxActionStopped, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kRecords, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
        h().expectRun(update + "authmethod --value=CHAP", 0);
        h().expectRun(update + "username --value=lab", 0);
        h().expectRun(update + "password --value='S3cret pw'", 0);
        h().expectRun(kNode + " -l", row.result, "", "iscsiadm: Login failed with S3cret pw\n").stop = row.stop;
        KxCallRecord record;
        KxVolumeOptions options;
        options.chapUser = "lab";
        options.chapPassword = "S3cret pw";
        options.record = &record;
        const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
        EXPECT_FALSE(r.ok);
        ASSERT_EQ(record.actions.size(), 2u);
        EXPECT_EQ(record.actions[0].kind, KxActionChap);
        EXPECT_EQ(record.actions[0].state, KxActionDone);
        EXPECT_EQ(record.actions[0].target, kIqn);
        EXPECT_EQ(record.actions[0].portal, "192.0.2.10:3260");
        EXPECT_EQ(record.actions[0].text, "set CHAP on " + kIqn + " at 192.0.2.10:3260");
        EXPECT_EQ(record.actions[1].kind, KxActionLogOn);
        EXPECT_EQ(record.actions[1].state, row.logon);
        EXPECT_EQ(record.failure.program, "/sbin/iscsiadm");
        EXPECT_EQ(record.failure.command, kNode + " -l");
        EXPECT_EQ(record.failure.result, row.result);
        EXPECT_EQ(record.failure.timedOut, row.timedOut);
        EXPECT_EQ(record.failure.errorText, "iscsiadm: Login failed with ********\n");
        // The next step as the row of the table whose neutral words are the report's hint.
        EXPECT_EQ(record.nextStep, row.result == 24 ? "iscsiadm-24" : "iscsiadm-signal");
        EXPECT_EQ(r.error.hint, kxtk::findNextStep(record.nextStep)->neutral);
        EXPECT_EQ(r.actions, std::vector<std::string>{record.actions[0].text}) << "the report's actions: what was made";
    }

    SetUp();
    h().expectRun(kRecords, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
    h().expectRun(kNode + " -l", 0);
    KxCallRecord unknown;
    unknown.version = 0;
    KxVolumeOptions options;
    options.record = &unknown;
    EXPECT_TRUE(KxLogOnTarget(kPortal, kIqn.c_str(), options).ok);
    EXPECT_TRUE(unknown.actions.empty());
}

TEST_F(VolumeNodeTest, LogonWithCheckRunsOnlyTheListing) {
    h().expectRun(kRecords, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
    KxVolumeOptions options;
    options.chapUser = "lab";
    options.chapPassword = "S3cret pw";
    options.check = true;
    const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed());
    ExpectOnlyReadOnlyRuns();
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("set CHAP on " + kIqn + " at 192.0.2.10:3260",
                                       "log on to " + kIqn + " at 192.0.2.10:3260"));
    EXPECT_THAT(r.notes, Not(Contains(HasSubstr("logged on through")))) << "a check logs nothing on";
}

// No record of the target at the portal (at all, or only at another portal or iface): discovery
// comes first, which the error says; no update and no logon runs.
TEST_F(VolumeNodeTest, LogonWithoutARecordSaysToDiscoverFirst) {
    struct Row {
        const char* name;
        int result;
        std::string records;
        const char* iface;
    } rows[] = {
        {"no record of the target", 21, "", nullptr},
        {"only at another portal", 0, IfaceRecordText(kIqn, "192.0.2.11", "manual"), nullptr},
        {"only through another iface", 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"), "eth1-a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kRecords, row.result, row.records);
        const char* const ifaces[] = {row.iface, nullptr};
        KxVolumeOptions options;
        if (row.iface != nullptr) options.ifaces = ifaces;
        options.chapUser = "lab";
        options.chapPassword = "S3cret";
        const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(h().allRunsConsumed());
        EXPECT_THAT(r.error.message, HasSubstr("no node record of target " + kIqn + " at portal 192.0.2.10:3260"));
        EXPECT_THAT(r.error.message, HasSubstr("discover the portal first"));
        EXPECT_EQ(r.error.code, 21);
        EXPECT_EQ(r.error.name, "ISCSI_ERR_NO_OBJS_FOUND");
        EXPECT_TRUE(r.actions.empty());
    }
}

// Logoff of the sessions that are there: one logoff per portal (and per iface when they are
// named); none there is success without a change.
TEST_F(VolumeNodeTest, LogoffOfWhatIsThere) {
    struct Row {
        const char* name;
        bool allPortals;
        std::vector<const char*> ifaces;
        bool check;
        std::vector<std::string> runs;
        std::vector<std::string> actions;
        std::vector<std::string> notes;
    } rows[] = {
        {"through the portal", false, {}, false, {kNode + " -u"}, {"log off " + kIqn + " at 192.0.2.10:3260"}, {}},
        {"every portal",
         true,
         {},
         false,
         {kNode + " -u", "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.11:3260 -u"},
         {"log off " + kIqn + " at 192.0.2.10:3260", "log off " + kIqn + " at 192.0.2.11:3260"},
         {}},
        {"through one iface",
         false,
         {"eth1-a"},
         false,
         {kNode + " -I eth1-a -u"},
         {"log off " + kIqn + " at 192.0.2.10:3260 (iface eth1-a)"},
         {}},
        {"with check",
         true,
         {},
         true,
         {},
         {"log off " + kIqn + " at 192.0.2.10:3260", "log off " + kIqn + " at 192.0.2.11:3260"},
         {}},
        {"no session through that iface",
         false,
         {"eth1-b"},
         false,
         {},
         {},
         {"no session of " + kIqn + " through 192.0.2.10:3260 through the ifaces named"}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().unscriptedResult = 0;
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5").iface = "eth1-a";
        tree().addSession(4, kIqn, "192.0.2.10", 3260, "host6");  // the default iface, kept by no kernel entry
        tree().addSession(5, kIqn, "192.0.2.11", 3260, "host7");
        tree().addSession(6, kOther, "192.0.2.10", 3260, "host8");
        row.ifaces.push_back(nullptr);
        KxVolumeOptions options;
        options.allPortals = row.allPortals;
        options.check = row.check;
        if (row.ifaces.size() > 1) options.ifaces = row.ifaces.data();
        const KxChangeReport r = KxLogOffTarget(kPortal, kIqn.c_str(), options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_EQ(plugintest::RunCommands(), row.runs);
        EXPECT_EQ(r.actions, row.actions);
        EXPECT_EQ(r.changed, !row.actions.empty());
        EXPECT_EQ(r.notes, row.notes);
    }
    SetUp();
    const KxChangeReport none = KxLogOffTarget(kPortal, kIqn.c_str(), {});
    ASSERT_TRUE(none.ok) << none.error.message;
    EXPECT_TRUE(h().runs.empty());
    EXPECT_FALSE(none.changed);
    EXPECT_THAT(none.notes, ElementsAre("no session of " + kIqn + " through 192.0.2.10:3260"));
}

// Deletion of the records that are there: without ifaces one deletion per portal takes every
// iface's record; with them only theirs. None there is success without a change; a record a
// session goes through is refused before anything is deleted.
TEST_F(VolumeNodeTest, DeletionOfWhatIsThere) {
    const std::string records = IfaceRecordText(kIqn, "192.0.2.10", "manual", "default") +
                                IfaceRecordText(kIqn, "192.0.2.10", "manual", "eth1-a") +
                                IfaceRecordText(kIqn, "192.0.2.11", "manual", "default");
    struct Row {
        const char* name;
        const char* portal;
        std::vector<const char*> ifaces;
        bool check;
        bool session;
        std::vector<std::string> deletions;
        std::vector<std::string> actions;
        std::string failure;
    } rows[] = {
        {"every iface at the portal",
         kPortal,
         {},
         false,
         false,
         {"/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260"},
         {"delete node record " + kIqn + " at 192.0.2.10:3260"},
         ""},
        {"one iface",
         kPortal,
         {"eth1-a"},
         false,
         false,
         {"/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260 -I eth1-a"},
         {"delete node record " + kIqn + " at 192.0.2.10:3260 (iface eth1-a)"},
         ""},
        {"with check",
         kPortal,
         {"eth1-a", "default"},
         true,
         false,
         {},
         {"delete node record " + kIqn + " at 192.0.2.10:3260 (iface default)",
          "delete node record " + kIqn + " at 192.0.2.10:3260 (iface eth1-a)"},
         ""},
        {"nothing there", "192.0.2.12", {}, false, false, {}, {}, ""},
        {"a session goes through it",
         kPortal,
         {},
         false,
         true,
         {},
         {},
         "session 3 of " + kIqn + " goes through 192.0.2.10:3260 (iface default)"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kRecords, 0, records);
        for (const std::string& deletion : row.deletions) h().expectRun(deletion, 0);
        if (row.session) tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        row.ifaces.push_back(nullptr);
        KxVolumeOptions options;
        options.check = row.check;
        if (row.ifaces.size() > 1) options.ifaces = row.ifaces.data();
        const KxChangeReport r = KxDeleteNodeRecords(row.portal, kIqn.c_str(), options);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.actions, row.actions);
        EXPECT_EQ(r.changed, !row.actions.empty());
        if (!row.failure.empty()) {
            EXPECT_FALSE(r.ok);
            EXPECT_THAT(r.error.message, HasSubstr(row.failure));
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error.message;
        if (row.actions.empty()) {
            EXPECT_THAT(r.notes, ElementsAre("no node record of " + kIqn + " at 192.0.2.12"));
        }
        for (const fakehost::Run& run : h().runs) {
            SCOPED_TRACE(run.command);
            EXPECT_EQ(run.underLock, run.command != kRecords);
        }
    }
}

TEST_F(VolumeNodeTest, TheIfaceList) {
    h().expectRun("/sbin/iscsiadm -m iface", 0,
                  "default tcp,<empty>,<empty>,<empty>,<empty>\niser iser,<empty>,<empty>,<empty>,<empty>\n"
                  "eth1-a tcp,<empty>,192.0.2.50,eth1,<empty>\n");
    const KxIfaceList list = KxListIfaces();
    ASSERT_TRUE(list.ok) << list.error.message;
    ASSERT_EQ(list.ifaces.size(), 3u);
    EXPECT_EQ(list.ifaces[2].name, "eth1-a");
    EXPECT_EQ(list.ifaces[2].netIfaceName, "eth1");
    EXPECT_EQ(list.ifaces[2].hwAddress, "");
    EXPECT_TRUE(h().lockCalls.empty());

    SetUp();
    h().expectRun("/sbin/iscsiadm -m iface", 6, "", "iscsiadm: Could not lock iface DB\n");
    const KxIfaceList failed = KxListIfaces();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error.message, "listing the iface records failed");
    EXPECT_EQ(failed.error.code, 6);
    EXPECT_TRUE(h().logged("Iface listing failed: listing the iface records failed"));
}

// Refused calls run nothing and write their failure line under the function's own tag.
TEST_F(VolumeNodeTest, RefusedCallsRunNothing) {
    KxVolumeOptions tiny;
    tiny.size = 2;
    KxVolumeOptions userOnly;
    userOnly.discoveryChapUser = "u";
    KxVolumeOptions tooLong;
    const std::string longName(256, 'u');
    tooLong.chapUser = longName.c_str();
    tooLong.chapPassword = "S3cret";
    struct Row {
        const char* name;
        std::function<std::pair<bool, std::string>()> call;
        std::string tag;
        std::string line;
    } rows[] = {
        {"discovery of no portal",
         [] {
             auto r = KxDiscoverTargets(nullptr, {});
             return std::make_pair(r.ok, r.error.message);
         },
         "KxDiscoverTargets", "Discovery failed: Invalid parameters: a portal is needed."},
        {"discovery with discovery CHAP half given",
         [&] {
             auto r = KxDiscoverTargets(kPortal, userOnly);
             return std::make_pair(r.ok, r.error.message);
         },
         "KxDiscoverTargets",
         "Discovery failed: Invalid parameters: discovery CHAP needs both a user name and a password."},
        {"logon of no target",
         [] {
             auto r = KxLogOnTarget(kPortal, nullptr, {});
             return std::make_pair(r.ok, r.error.message);
         },
         "KxLogOnTarget", "Logon failed: Invalid parameters: a portal and a target name are needed."},
        {"logon with a user name iscsiadm would cut",
         [&] {
             auto r = KxLogOnTarget(kPortal, kIqn.c_str(), tooLong);
             return std::make_pair(r.ok, r.error.message);
         },
         "KxLogOnTarget",
         "Logon failed: The CHAP user name is 256 bytes long; iscsiadm keeps 255 bytes at most and would cut it."},
        {"logoff with options of no size",
         [&] {
             auto r = KxLogOffTarget(kPortal, kIqn.c_str(), tiny);
             return std::make_pair(r.ok, r.error.message);
         },
         "KxLogOffTarget",
         "Logoff failed: Invalid parameters: the options' size is 2, too small for any release's options."},
        {"deletion at no portal",
         [] {
             auto r = KxDeleteNodeRecords("not a portal", kIqn.c_str(), {});
             return std::make_pair(r.ok, r.error.message);
         },
         "KxDeleteNodeRecords", "Deletion failed: portal [not a portal] is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        const auto [ok, message] = row.call();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(h().runs.empty());
        const fakehost::LogRecord* line = h().find(row.line);
        ASSERT_NE(line, nullptr) << message;
        EXPECT_EQ(line->tag, row.tag);
        EXPECT_EQ(line->level, -1);
        plugintest::ExpectSecretsKeptOut(kMarks, {message});
    }
    SetUp();
    h().osType = 2;
    EXPECT_FALSE(KxListIfaces().ok);
    EXPECT_TRUE(h().runs.empty());
}

}  // namespace
