// The 1.2 node functions against the double: discovery through the portal's discovery record,
// which leaves the records there as they are and lists those the portal no longer offers, logon
// through ifaces with CHAP and mutual CHAP, logoff and deletion of what is there (and success
// without a change when nothing is), the check of each, the iface list, and the calls refused
// before any run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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
using plugintest::kFirmware;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using volumetest::kIqn;
using volumetest::kRecords;

const std::string kOther = "iqn.2026-12.test:vol2";
const char* const kPortal = "192.0.2.10:3260";
// The node records of the portal, and its discovery record.
const std::string kAtPortal = "/sbin/iscsiadm -m node -p 192.0.2.10:3260 -o show";
const std::string kDiscoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10:3260";
// The portal's discovery record as -o show prints it, without discovery CHAP.
const std::string kDiscoveryRecord =
    "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\ndiscovery.type = sendtargets\n"
    "discovery.sendtargets.auth.authmethod = None\ndiscovery.sendtargets.auth.username = <empty>\n"
    "discovery.sendtargets.auth.password = <empty>\n# END RECORD\n";
// The iface records of a host that made none of its own: a discovery binds new records to default.
const std::string kIfaces = "/sbin/iscsiadm -m iface";
const std::string kBuiltInIfaces =
    "default tcp,<empty>,<empty>,<empty>,<empty>\niser iser,<empty>,<empty>,<empty>,<empty>\n";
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
                        run.command.find(" -o nonpersistent") != std::string::npos || run.command == kIfaces);
        }
    }
};

// Discovery adds only the records that are not there yet (-o new): those that exist keep
// node.startup and every other setting, so nothing is set back. The report lists every record
// the portal offers, the new ones as added.
TEST_F(VolumeNodeTest, DiscoveryKeepsTheNodeStartupOfRecordsThatExist) {
    const std::string offered = "192.0.2.10:3260,1 " + kIqn + "\n192.0.2.10:3260,1 " + kOther + "\n";
    h().expectRun(kAtPortal, 0, IfaceRecordText(kIqn, "192.0.2.10", "automatic"));
    h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
    h().expectRun(kDiscoverydb + " --discover -o new", 0, offered);
    h().expectRun(kIfaces, 0, kBuiltInIfaces);
    h().expectRun(kAtPortal, 0,
                  IfaceRecordText(kIqn, "192.0.2.10", "automatic") + IfaceRecordText(kOther, "192.0.2.10", "manual"));
    const KxDiscoverReport r = KxDiscoverTargets(kPortal, {});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].record.target, kIqn);
    EXPECT_EQ(r.records[0].record.startup, "automatic") << "as it was";
    EXPECT_EQ(r.records[0].iface, "default");
    EXPECT_FALSE(r.records[0].added);
    EXPECT_EQ(r.records[1].record.target, kOther);
    EXPECT_EQ(r.records[1].record.portal, "192.0.2.10:3260");
    EXPECT_EQ(r.records[1].record.startup, "manual");
    EXPECT_TRUE(r.records[1].added);
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("discover 192.0.2.10:3260"));
    // The lock is taken before the records of before are read and held to the end: no other
    // change falls between them and the discovery.
    for (const fakehost::Run& run : h().runs) EXPECT_TRUE(run.underLock) << run.command;
}

// With check the portal is asked without a record written: the same actions, `added` for what a
// discovery would add, bound to the ifaces iscsiadm would bind it to, and only read-only runs.
TEST_F(VolumeNodeTest, DiscoveryWithCheckWritesNothing) {
    struct Row {
        const char* name;
        std::string before;
        std::string ifaces;  // what -m iface lists
        std::vector<bool> added;
        std::string iface;  // of every record
        bool changed;
    } rows[] = {
        {"one new", IfaceRecordText(kIqn, "192.0.2.10", "automatic"), kBuiltInIfaces, {false, true}, "default", true},
        {"none new",
         IfaceRecordText(kIqn, "192.0.2.10", "automatic") + IfaceRecordText(kOther, "192.0.2.10", "manual"),
         kBuiltInIfaces,
         {false, false},
         "default",
         false},
        {"no records yet", "", kBuiltInIfaces, {true, true}, "default", true},
        // iscsiadm binds a new record to every tcp iface record but default, where there is one.
        {"an iface record of the host's own",
         "",
         kBuiltInIfaces + "eth1-a tcp,<empty>,<empty>,eth1,<empty>\n",
         {true, true},
         "eth1-a",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kAtPortal, row.before.empty() ? 21 : 0, row.before);
        h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
        h().expectRun(kDiscoverydb + " --discover -o nonpersistent", 0,
                      "192.0.2.10:3260,1 " + kIqn + "\n192.0.2.10:3260,1 " + kOther + "\n");
        h().expectRun(kIfaces, 0, row.ifaces);
        KxVolumeOptions options;
        options.check = true;
        const KxDiscoverReport r = KxDiscoverTargets(kPortal, options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        ExpectOnlyReadOnlyRuns();
        ASSERT_EQ(r.records.size(), row.added.size());
        for (size_t i = 0; i < r.records.size(); ++i) {
            EXPECT_EQ(r.records[i].added, row.added[i]) << i;
            EXPECT_EQ(r.records[i].iface, row.iface);
        }
        EXPECT_EQ(r.changed, row.changed);
        EXPECT_THAT(r.actions, ElementsAre("discover 192.0.2.10:3260"));
    }
}

// Regression: iscsiadm answers -o show of a discovery record that is not there with exit 6
// ("Discovery record [...] not found."), in every generation; that is no record, which -o new
// makes, and a check says it would. A discovery that then fails leaves the record, which the
// failed call reports as its change.
TEST_F(VolumeNodeTest, AFreshPortalGetsItsDiscoveryRecord) {
    const std::string notFound = "iscsiadm: Discovery record [192.0.2.10,3260] not found.\n";
    const std::string made = "make the discovery record of 192.0.2.10:3260";
    struct Row {
        const char* name;
        bool check;
        int discovery;  // the exit status of the discovery
    } rows[] = {
        {"made", false, 0},
        {"with check: would be made", true, 0},
        {"the discovery fails after it", false, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kAtPortal, 21, "", "iscsiadm: No records found\n");
        h().expectRun(kDiscoverydb + " -o show", 6, "", notFound);
        if (!row.check)
            h().expectRun(kDiscoverydb + " -o new", 0, "New discovery record for [192.0.2.10,3260] added.\n");
        h().expectRun(kDiscoverydb + (row.check ? " --discover -o nonpersistent" : " --discover -o new"), row.discovery,
                      row.discovery == 0 ? "192.0.2.10:3260,1 " + kIqn + "\n" : "",
                      row.discovery == 0 ? "" : "iscsiadm: cannot make connection to 192.0.2.10: No route to host\n");
        if (row.discovery == 0) {
            h().expectRun(kIfaces, 0, kBuiltInIfaces);
            if (!row.check) h().expectRun(kAtPortal, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
        }
        KxVolumeOptions options;
        options.check = row.check;
        const KxDiscoverReport r = KxDiscoverTargets(kPortal, options);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.ok, row.discovery == 0) << r.error.message;
        EXPECT_TRUE(r.changed);
        if (row.discovery == 0) {
            EXPECT_THAT(r.actions, ElementsAre(made, "discover 192.0.2.10:3260"));
        } else {
            EXPECT_THAT(r.actions, ElementsAre(made));
            EXPECT_THAT(r.error.message, HasSubstr("the discovery failed, and the record stays"));
        }
    }
}

// Through each iface, with discovery CHAP set once on the discovery record, in one update; no
// secret anywhere but on its own argument, not the one the record held either.
TEST_F(VolumeNodeTest, DiscoveryThroughIfacesWithDiscoveryChap) {
    h().expectRun(kAtPortal, 21, "", "iscsiadm: No records found\n");
    h().expectRun(kDiscoverydb + " -o show -S", 0,
                  "# BEGIN RECORD 2.1.8\ndiscovery.sendtargets.auth.authmethod = None\n"
                  "discovery.sendtargets.auth.username = disc old\ndiscovery.sendtargets.auth.password = D1scov old\n"
                  "# END RECORD\n");
    h().expectRun(
        kDiscoverydb +
            " -o update -n discovery.sendtargets.auth.authmethod -v CHAP -n discovery.sendtargets.auth.username"
            " -v disc -n discovery.sendtargets.auth.password -v 'D1scov pw'",
        0);
    h().expectRun(kDiscoverydb + " -I eth1-a --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(kDiscoverydb + " -I eth1-b --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(kAtPortal, 0,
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
    EXPECT_THAT(r.actions,
                ElementsAre("set discovery CHAP on 192.0.2.10:3260", "discover 192.0.2.10:3260 through iface eth1-a",
                            "discover 192.0.2.10:3260 through iface eth1-b"));
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].iface, "eth1-a");
    EXPECT_EQ(r.records[1].iface, "eth1-b");
    EXPECT_TRUE(r.records[0].added && r.records[1].added);
    plugintest::ExpectSecretsKeptOut(kMarks, Texts(r));
}

// The records of the portal, through the ifaces discovered, whose target it no longer offers:
// kept and listed as stale in the call record, or with prune deleted (with check: would be).
// A record through another iface was not asked after, and stays out of it.
TEST_F(VolumeNodeTest, TheRecordsThePortalNoLongerOffersAreStale) {
    const std::string records = IfaceRecordText(kIqn, "192.0.2.10", "manual", "eth1-a") +
                                IfaceRecordText(kOther, "192.0.2.10", "automatic", "eth1-a") +
                                IfaceRecordText(kOther, "192.0.2.10", "automatic", "eth1-b");
    const std::string deletion = "/sbin/iscsiadm -m node -o delete -T " + kOther + " -p 192.0.2.10:3260 -I eth1-a";
    struct Row {
        const char* name;
        bool prune;
        bool check;
        std::string note;
        bool session = false;  // a session goes through the stale record: iscsiadm would refuse its deletion
    } rows[] = {
        {"kept", false, false, "kept (a discovery with prune deletes them)"},
        {"pruned", true, false, "deleted"},
        {"pruned with check", true, true, "would be deleted"},
        {"pruned, but in use", true, false, "deleted", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.session) tree().addSession(4, kOther, "192.0.2.10", 3260, "host6").iface = "eth1-a";
        const bool deletes = row.prune && !row.session;
        h().expectRun(kAtPortal, 0, records);
        h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
        h().expectRun(kDiscoverydb + " -I eth1-a --discover " + (row.check ? "-o nonpersistent" : "-o new"), 0,
                      "192.0.2.10:3260,1 " + kIqn + "\n");
        if (!row.check) h().expectRun(kAtPortal, 0, records);
        if (deletes && !row.check) h().expectRun(deletion, 0);
        const char* const ifaces[] = {"eth1-a", nullptr};
        KxCallRecord record;
        KxVolumeOptions options;
        options.ifaces = ifaces;
        options.prune = row.prune;
        options.check = row.check;
        options.record = &record;
        const KxDiscoverReport r = KxDiscoverTargets(kPortal, options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.records[0].record.target, kIqn);
        ASSERT_EQ(record.stale.size(), 1u);
        EXPECT_EQ(record.stale[0].record.target, kOther);
        EXPECT_EQ(record.stale[0].iface, "eth1-a");
        const std::string stale = "1 node record(s) of portal 192.0.2.10:3260 that it no longer offers " + row.note +
                                  ": " + kOther + " (iface eth1-a)";
        if (row.session) {
            EXPECT_THAT(r.notes, Not(Contains(stale)));
        } else {
            EXPECT_THAT(r.notes, Contains(stale));
        }
        std::vector<std::string> actions = {"discover 192.0.2.10:3260 through iface eth1-a"};
        if (deletes) actions.push_back("delete node record " + kOther + " at 192.0.2.10:3260 (iface eth1-a)");
        EXPECT_EQ(r.actions, actions);
        EXPECT_EQ(r.changed, deletes) << "a stale record kept is no change";
        if (row.session) {
            EXPECT_THAT(r.notes,
                        Contains("kept the stale node record(s) that a session goes through (log off first): " +
                                 kOther + " (iface eth1-a)"));
        }
    }
}

TEST_F(VolumeNodeTest, APortalThatOffersNothingIsAnAnswer) {
    h().expectRun("/sbin/iscsiadm -m node -p 192.0.2.10 -o show", 21, "", "");
    h().expectRun("/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10 -o show", 0, kDiscoveryRecord);
    h().expectRun("/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10 --discover -o new", 21, "",
                  "iscsiadm: No portals found\n");
    h().expectRun(kIfaces, 0, kBuiltInIfaces);
    h().expectRun("/sbin/iscsiadm -m node -p 192.0.2.10 -o show", 21, "", "");
    const KxDiscoverReport r = KxDiscoverTargets("192.0.2.10", {});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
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

// CHAP and mutual CHAP go onto the record before the logon, in one update after a read of what
// it holds; a logon that fails after them says that the record keeps them; no secret is in a
// line, a result or a command other than its own.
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
        h().expectRun(kNode + " -o show -S", 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
        h().expectRun(update +
                          "authmethod --value=CHAP --name=node.session.auth.username --value=lab "
                          "--name=node.session.auth.password --value='S3cret pw' --name=node.session.auth.username_in "
                          "--value=target --name=node.session.auth.password_in --value='Mutu4l pw'",
                      0);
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
        h().expectRun(kNode + " -o show -S", 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
        h().expectRun(update +
                          "authmethod --value=CHAP --name=node.session.auth.username --value=lab "
                          "--name=node.session.auth.password --value='S3cret pw'",
                      0);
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
        // A run that the host's runner ended at its timeout says so, in its text and its meaning.
        EXPECT_EQ(record.failure.errorText,
                  "iscsiadm: Login failed with ********\n" +
                      std::string(row.timedOut ? "/sbin/iscsiadm timed out after 180 s\n" : ""));
        if (row.timedOut) {
            EXPECT_EQ(
                r.error.meaning,
                "iscsiadm timed out after 180 s (the host's command timeout) and was ended by signal 15 (SIGTERM)");
        }
        // The next step as the row of the table whose neutral words are the report's hint.
        EXPECT_EQ(record.nextStep, row.timedOut ? "iscsiadm-timeout" : "iscsiadm-24");
        EXPECT_EQ(r.error.hint, kxtk::fillBlanks(kxtk::findNextStep(record.nextStep)->neutral, record.nextStepArgs));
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

// With check only what reads runs: the listing, and the read of the CHAP settings the record holds.
TEST_F(VolumeNodeTest, LogonWithCheckRunsOnlyTheReads) {
    h().expectRun(kRecords, 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
    h().expectRun(kNode + " -o show -S", 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"));
    KxVolumeOptions options;
    options.chapUser = "lab";
    options.chapPassword = "S3cret pw";
    options.check = true;
    const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    ExpectOnlyReadOnlyRuns();
    EXPECT_TRUE(r.changed);
    EXPECT_THAT(r.actions, ElementsAre("set CHAP on " + kIqn + " at 192.0.2.10:3260",
                                       "log on to " + kIqn + " at 192.0.2.10:3260"));
    EXPECT_THAT(r.notes, Not(Contains(HasSubstr("logged on through")))) << "a check logs nothing on";
}

// No record of the target at the portal (at all, or only at another portal or iface): discovery
// comes first, which the error says; no update and no logon runs. Through an iface that does not
// exist, no discovery would help: the error names the iface.
TEST_F(VolumeNodeTest, LogonWithoutARecordSaysToDiscoverFirst) {
    struct Row {
        const char* name;
        int result;
        std::string records;
        const char* iface;
        bool ifaceThere = true;
    } rows[] = {
        {"no record of the target", 21, "", nullptr},
        {"only at another portal", 0, IfaceRecordText(kIqn, "192.0.2.11", "manual"), nullptr},
        {"only through another iface", 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"), "eth1-a"},
        {"through an iface that does not exist", 0, IfaceRecordText(kIqn, "192.0.2.10", "manual"), "eth1-x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(kRecords, row.result, row.records);
        if (row.iface != nullptr) {
            h().expectRun(kIfaces, 0, kBuiltInIfaces + "eth1-a tcp,52:54:00:12:34:56,192.0.2.50,eth1,<empty>\n");
        }
        const char* const ifaces[] = {row.iface, nullptr};
        KxCallRecord record;
        KxVolumeOptions options;
        if (row.iface != nullptr) options.ifaces = ifaces;
        options.chapUser = "lab";
        options.chapPassword = "S3cret";
        options.record = &record;
        const KxChangeReport r = KxLogOnTarget(kPortal, kIqn.c_str(), options);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_TRUE(r.actions.empty());
        if (!row.ifaceThere) {
            EXPECT_EQ(r.error.message, "no iface record eth1-x");
            EXPECT_EQ(record.nextStep, "no-iface-record");
            EXPECT_EQ(record.nextStepArgs, std::vector<std::string>{"eth1-x"});
            continue;
        }
        EXPECT_THAT(r.error.message, HasSubstr("no node record of target " + kIqn + " at portal 192.0.2.10:3260"));
        EXPECT_THAT(r.error.message, HasSubstr("discover the portal first"));
        EXPECT_EQ(r.error.code, 21);
        EXPECT_EQ(r.error.name, "ISCSI_ERR_NO_OBJS_FOUND");
    }
}

// A discovery through an iface that iscsiadm cannot read finds no objects; that is no portal
// without targets but an iface that is not there, and the call fails naming it.
TEST_F(VolumeNodeTest, ADiscoveryThroughAnIfaceThatIsNotThereNamesIt) {
    h().expectRun("/sbin/iscsiadm -m node -p 192.0.2.10 -o show", 21, "", "");
    h().expectRun("/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10 -o show", 0, kDiscoveryRecord);
    h().expectRun("/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10 -I eth1-x --discover -o new", 21, "",
                  "iscsiadm: Could not read iface info for eth1-x. Make sure an iface config with the file name and "
                  "iface.iscsi_ifacename eth1-x is in /etc/iscsi/ifaces.\n");
    const char* const ifaces[] = {"eth1-x", nullptr};
    KxCallRecord record;
    KxVolumeOptions options;
    options.ifaces = ifaces;
    options.record = &record;
    const KxDiscoverReport r = KxDiscoverTargets("192.0.2.10", options);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_THAT(r.error.message, HasSubstr("no iface record eth1-x"));
    EXPECT_EQ(record.nextStep, "no-iface-record");
    EXPECT_THAT(r.notes, Not(Contains(HasSubstr("offers no target"))));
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
        {"through the portal",
         false,
         {},
         false,
         {kFirmware, kNode + " -u"},
         {"log off " + kIqn + " at 192.0.2.10:3260"},
         {}},
        {"every portal",
         true,
         {},
         false,
         {kFirmware, kNode + " -u", "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.11:3260 -u"},
         {"log off " + kIqn + " at 192.0.2.10:3260", "log off " + kIqn + " at 192.0.2.11:3260"},
         {}},
        {"through one iface",
         false,
         {"eth1-a"},
         false,
         {kFirmware, kNode + " -I eth1-a -u"},
         {"log off " + kIqn + " at 192.0.2.10:3260 (iface eth1-a)"},
         {}},
        {"with check",
         true,
         {},
         true,
         {kFirmware},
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

// A logoff takes the disks away under what uses them: a mounted disk, an open one, a loop device
// on it refuse the logoff before anything runs, as they refuse a detach; force goes on, saying
// what it goes past. What another portal's session carries does not count.
TEST_F(VolumeNodeTest, ALogoffRefusesDisksInUse) {
    struct Row {
        const char* name;
        std::function<void(FakeStorage&)> use;
        bool force;
        std::string why;  // empty: the logoff runs without a note
    };
    const std::vector<Row> rows = {
        {"mounted", [](FakeStorage& t) { t.mount("sdb", "/mnt/vol"); }, false, "/dev/sdb is mounted on /mnt/vol"},
        {"a loop device on it",
         [](FakeStorage& t) {
             t.openers.push_back({0, "", t.blocks["sdb"].dev, "loop0"});
         },
         false, "/dev/sdb is open (/dev/loop0 is backed by it)"},
        {"mounted, with force", [](FakeStorage& t) { t.mount("sdb", "/mnt/vol"); }, true,
         "/dev/sdb is mounted on /mnt/vol"},
        {"the other portal's disk is mounted", [](FakeStorage& t) { t.mount("sdc", "/mnt/other"); }, false, ""},
        // The map keeps its path through the other portal: one path's logoff is what multipath is for.
        {"a mounted map over both portals",
         [](FakeStorage& t) {
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
             t.mount("dm-0", "/mnt/vol");
         },
         false, ""},
        {"a mounted map over this portal's disk alone",
         [](FakeStorage& t) {
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
             t.mount("dm-0", "/mnt/vol");
         },
         false, "/dev/mapper/mpatha is mounted on /mnt/vol"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().unscriptedResult = 0;
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addDisk(3, "5:0:0:1", "sdb");
        tree().addSession(4, kIqn, "192.0.2.11", 3260, "host6");
        tree().addDisk(4, "6:0:0:1", "sdc");
        row.use(tree());
        KxCallRecord record;
        KxVolumeOptions options;
        options.force = row.force;
        options.record = &record;
        const KxChangeReport r = KxLogOffTarget(kPortal, kIqn.c_str(), options);
        const bool refused = !row.why.empty() && !row.force;
        EXPECT_EQ(r.ok, !refused) << r.error.message;
        if (refused) {
            EXPECT_TRUE(h().runs.empty()) << "nothing runs before the refusal";
            EXPECT_EQ(r.error.message, "refusing to log off " + kIqn + ": " + row.why);
            EXPECT_EQ(record.nextStep, "logout-in-use");
            EXPECT_FALSE(r.changed);
            continue;
        }
        EXPECT_EQ(plugintest::RunCommands(), (std::vector<std::string>{kFirmware, kNode + " -u"}));
        if (row.force) {
            EXPECT_THAT(r.notes, Contains("force: logging off although " + row.why));
        }
    }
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
        // Only what would be deleted is asked of the firmware.
        if (!row.actions.empty()) plugintest::ExpectNoFirmwareBoot();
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
            EXPECT_EQ(run.underLock, run.command != kRecords && run.command != kFirmware);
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
