// KxExamineHost against the double: what each check finds on a host scripted as an administrator
// leaves it, and the next step it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "KxDoctor.h"
#include "PluginTestSupport.h"
#include "kxiscsi/KxVolume.h"

namespace {

using fakehost::FakeStorage;
using ::testing::HasSubstr;

const std::string kVol1 = "iqn.2026-12.test:vol1";
const std::string kVol2 = "iqn.2026-12.test:vol2";
const std::string kSystemctl = "/usr/bin/systemctl";
const std::string kRecords = "/sbin/iscsiadm -m node -o show";

// What one finding should be: its verdict, words its text holds and the row of its next step.
struct Expected {
    KxFindingVerdict verdict;
    std::string says;
    std::string next;  // empty: no next step
};

const KxFinding* FindingOf(const KxDoctorReport& report, const std::string& check, const std::string& subject = "") {
    for (const KxFinding& finding : report.findings)
        if (finding.check == check && (subject.empty() || finding.subject == subject)) return &finding;
    return nullptr;
}

void ExpectFinding(const KxDoctorReport& report, const std::string& check, const Expected& expected,
                   const std::string& subject = "") {
    const KxFinding* finding = FindingOf(report, check, subject);
    ASSERT_NE(finding, nullptr) << "no " << check << " finding " << subject;
    EXPECT_EQ(finding->verdict, expected.verdict) << finding->text;
    EXPECT_THAT(finding->text, HasSubstr(expected.says));
    EXPECT_EQ(finding->nextStep, expected.next) << finding->text;
    EXPECT_EQ(finding->hint.empty(), expected.next.empty()) << finding->hint;
}

class DoctorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::Host& h = fakehost::Host::reset();
        h.osVersion = 9;
        h.systemdRuns = true;
        h.storage.processes = {"iscsid", "multipathd"};
        h.initiatorNameText = "InitiatorName=iqn.1994-05.com.redhat:5c1b2d3e4f5a\n";
    }

    static fakehost::Host& host() { return fakehost::Host::get(); }

    // The unit files' answers of a host whose iscsid and boot login start at boot.
    static void ExpectEnabledUnits() {
        host().expectRun(kSystemctl + " is-enabled iscsid.socket", 0, "enabled\n");
        host().expectRun(kSystemctl + " is-enabled iscsid.service", 1, "disabled\n");
        host().expectRun(kSystemctl + " is-enabled iscsi.service", 0, "enabled\n");
    }

    // vol1 through two portals, its disks sdb and sdc in map mpatha (both paths active), a
    // partition map mpatha1 on it mounted on /srv/vol1.
    static void TwoPathVolume() {
        FakeStorage& t = host().storage;
        t.addSession(3, kVol1, "192.0.2.10", 3260, "host5");
        t.addDisk(3, "5:0:0:1", "sdb");
        t.addSession(4, kVol1, "192.0.2.11", 3260, "host6");
        t.addDisk(4, "6:0:0:1", "sdc");
        t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
        t.addMap("dm-1", "mpatha1", "part1-mpath-36001405aaa", {"dm-0"});
        t.mount("dm-1", "/srv/vol1");
        t.recoveryTimeouts = {{3, 5}, {4, 5}};
    }
    static std::string MapStatus() {
        const FakeStorage& t = host().storage;
        return "mpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 0 " + t.blocks.at("sdb").dev + " A 0 " +
               t.blocks.at("sdc").dev + " A 0\n";
    }
    static void ExpectMapView() {
        host().expectRun("/sbin/dmsetup status --target multipath", 0, MapStatus());
        host().expectRun("/sbin/dmsetup table --target multipath", 0,
                         "mpatha: 0 2097152 multipath 0 0 1 1 service-time 0 2 1 8:16 1 8:32 1\n");
        plugintest::ExpectNoFirmwareBoot();
    }
    static std::string Vol1Records(const std::string& startup10, const std::string& startup11) {
        return plugintest::IfaceRecordText(kVol1, "192.0.2.10", startup10) +
               plugintest::IfaceRecordText(kVol1, "192.0.2.11", startup11);
    }

    static KxDoctorReport Examine(const char* iqn = nullptr) {
        const KxDoctorReport report = KxExamineHost(iqn, KxVolumeOptions());
        EXPECT_TRUE(host().allRunsConsumed())
            << (host().unexpectedRuns.empty() ? "runs left over" : host().unexpectedRuns.front());
        return report;
    }
};

// The healthy host: every check says ok, and nothing has a next step.
TEST_F(DoctorTest, AHealthyHostHasOnlyOkFindings) {
    TwoPathVolume();
    host().fstabText = "UUID=0b5a3e6c  /srv/vol1  xfs  _netdev,nofail  0 0\n";
    ExpectMapView();
    host().expectRun(kRecords, 0, Vol1Records("automatic", "automatic"));
    ExpectEnabledUnits();
    const KxDoctorReport report = Examine();
    ASSERT_TRUE(report.ok) << report.error.message;
    std::vector<std::string> checks;
    for (const KxFinding& finding : report.findings) {
        checks.push_back(finding.check);
        EXPECT_EQ(finding.verdict, KxFindingOk) << finding.check << ": " << finding.text;
        EXPECT_TRUE(finding.hint.empty()) << finding.check;
    }
    EXPECT_EQ(checks, std::vector<std::string>({"iscsid", "iscsid-boot", "boot-login", "initiator-name", "fstab",
                                                "startup", "multipath", "timeout"}));
    EXPECT_EQ(report.initiatorNames, std::vector<std::string>({"iqn.1994-05.com.redhat:5c1b2d3e4f5a"}));
    const KxFinding* timeout = FindingOf(report, "timeout");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->target, kVol1);
    EXPECT_THAT(timeout->text, HasSubstr("session 3 (192.0.2.10:3260) 5 s under map mpatha"));
}

// iscsid, its start at boot and the boot's logon, as systemd's units (or the init scripts of
// release 5 and 6) answer. The host has no volume; the records decide how much a boot login that
// is off matters.
TEST_F(DoctorTest, IscsidAndTheBootLogin) {
    struct Run {
        std::string command;
        int result;
        std::string out;
        std::string err;
    };
    struct Row {
        const char* name;
        int release;
        bool systemdRuns;
        bool iscsidRuns;
        bool session;  // a session of vol2 (one path, no map) is there
        std::string records;
        std::vector<Run> runs;  // after the listing of the records
        Expected iscsid, boot, login;
    };
    const std::string isEnabled = kSystemctl + " is-enabled ";
    const std::string isActive = kSystemctl + " is-active ";
    const std::string automatic = plugintest::IfaceRecordText(kVol2, "192.0.2.20", "automatic");
    const Row rows[] = {
        {"socket activation: iscsid not yet started, its socket listening",
         9,
         true,
         false,
         false,
         automatic,
         {{isActive + "iscsid.socket", 0, "active\n", ""},
          {isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 0, "enabled\n", ""}},
         {KxFindingOk, "iscsid.socket listens", ""},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingOk, "iscsi.service is enabled", ""}},
        {"Debian's units: iscsi.service an alias of open-iscsi.service",
         9,
         true,
         true,
         false,
         automatic,
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 0, "alias\n", ""},
          {isEnabled + "open-iscsi.service", 0, "enabled\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingOk, "open-iscsi.service is enabled", ""}},
        // The fault the lab makes: iscsid runs now, but nothing starts it at boot.
        {"iscsid's socket disabled",
         9,
         true,
         true,
         false,
         automatic,
         {{isEnabled + "iscsid.socket", 1, "disabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 0, "enabled\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingWarning, "iscsid.socket is disabled and iscsid.service disabled", "doctor-enable"},
         {KxFindingOk, "iscsi.service is enabled", ""}},
        {"iscsid.service masked",
         9,
         true,
         true,
         false,
         "",
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "masked\n", ""},
          {isEnabled + "iscsi.service", 0, "enabled\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingCritical, "masked", "doctor-unmask"},
         {KxFindingOk, "iscsi.service is enabled", ""}},
        {"iscsid down under a session: nothing recovers it",
         9,
         true,
         false,
         true,
         "",
         {{isActive + "iscsid.socket", 3, "inactive\n", ""},
          {isActive + "iscsid.service", 3, "failed\n", ""},
          {isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 0, "enabled\n", ""}},
         {KxFindingCritical, "iscsid does not run (iscsid.service is failed), and 1 sessions", "doctor-iscsid-start"},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingOk, "iscsi.service is enabled", ""}},
        {"iscsid down, no session, systemd not running the host (is-active cannot be asked)",
         9,
         false,
         false,
         false,
         "",
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 0, "enabled\n", ""}},
         {KxFindingWarning, "iscsid does not run: a logon starts it only as iscsid.startup", "doctor-iscsid-start"},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingOk, "iscsi.service is enabled", ""}},
        {"boot login off with an automatic record of an attached target",
         9,
         true,
         true,
         true,
         automatic,
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 1, "disabled\n", ""},
          {isEnabled + "open-iscsi.service", 1, "",
           "Failed to get unit file state for open-iscsi.service: No such file or directory\n"},
          {isEnabled + "iscsi-starter.service", 1, "",
           "Failed to get unit file state for iscsi-starter.service: No such file or directory\n"}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingCritical, "after a reboot " + kVol2 + " is not logged on again", "doctor-enable"}},
        {"boot login off, automatic records only of targets not attached",
         9,
         true,
         true,
         false,
         automatic,
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 1, "disabled\n", ""},
          {isEnabled + "open-iscsi.service", 1, "not-found\n", ""},
          {isEnabled + "iscsi-starter.service", 1, "not-found\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingWarning, "though 1 records have node.startup automatic", "doctor-enable"}},
        {"boot login off, no record starts automatically: nothing is missed",
         9,
         true,
         true,
         false,
         plugintest::IfaceRecordText(kVol2, "192.0.2.20", "manual"),
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 1, "disabled\n", ""},
          {isEnabled + "iscsi.service", 1, "disabled\n", ""},
          {isEnabled + "open-iscsi.service", 1, "not-found\n", ""},
          {isEnabled + "iscsi-starter.service", 1, "not-found\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingOk, "no record has node.startup automatic", ""}},
        {"Red Hat's iscsi-starter.service starts iscsi.service where records exist",
         9,
         true,
         true,
         false,
         automatic,
         {{isEnabled + "iscsid.socket", 0, "enabled\n", ""},
          {isEnabled + "iscsid.service", 0, "enabled\n", ""},
          {isEnabled + "iscsi.service", 1, "disabled\n", ""},
          {isEnabled + "open-iscsi.service", 1, "not-found\n", ""},
          {isEnabled + "iscsi-starter.service", 0, "enabled\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingOk, "iscsid.socket is enabled", ""},
         {KxFindingOk, "iscsi-starter.service is enabled", ""}},
        {"release 6: the init scripts, the iscsi script on in runlevel 3",
         6,
         false,
         true,
         false,
         automatic,
         {{"/sbin/runlevel", 0, "N 3\n", ""},
          {"/sbin/chkconfig --list iscsid", 0, "iscsid         \t0:off\t1:off\t2:off\t3:off\t4:off\t5:off\t6:off\n",
           ""},
          {"/sbin/chkconfig --list iscsi", 0, "iscsi          \t0:off\t1:off\t2:on\t3:on\t4:on\t5:on\t6:off\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingOk, "the iscsi init script is on", ""},
         {KxFindingOk, "the iscsi init script is enabled", ""}},
        {"release 5: the iscsi script off in runlevel 5, the one the host runs",
         5,
         false,
         true,
         false,
         automatic,
         {{"/sbin/runlevel", 0, "N 5\n", ""},
          {"/sbin/chkconfig --list iscsid", 0, "iscsid         \t0:off\t1:off\t2:off\t3:on\t4:on\t5:off\t6:off\n", ""},
          {"/sbin/chkconfig --list iscsi", 0, "iscsi          \t0:off\t1:off\t2:on\t3:on\t4:on\t5:off\t6:off\n", ""}},
         {KxFindingOk, "iscsid runs", ""},
         {KxFindingWarning, "neither the iscsid nor the iscsi init script is on", "doctor-enable"},
         {KxFindingWarning, "the iscsi init script is off in this runlevel", "doctor-enable"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        host().osVersion = row.release;
        host().systemdRuns = row.systemdRuns;
        host().storage.processes = row.iscsidRuns ? std::set<std::string>{"iscsid"} : std::set<std::string>{};
        if (row.session) {
            host().storage.addSession(7, kVol2, "192.0.2.20", 3260, "host9");
            host().storage.addDisk(7, "9:0:0:1", "sdd");
            host().expectRun("/sbin/dmsetup status --target multipath", 0, "");
            plugintest::ExpectNoFirmwareBoot();
        }
        host().expectRun(kRecords, row.records.empty() ? 21 : 0, row.records);
        for (const Run& run : row.runs) host().expectRun(run.command, run.result, run.out, run.err);
        const KxDoctorReport report = Examine();
        ExpectFinding(report, "iscsid", row.iscsid);
        ExpectFinding(report, "iscsid-boot", row.boot);
        ExpectFinding(report, "boot-login", row.login);
    }
}

// The initiator's name file as iscsid reads it: missing, empty, no iSCSI name, several names.
TEST_F(DoctorTest, TheInitiatorsName) {
    struct Row {
        const char* name;
        std::string text;
        int error;
        std::vector<std::string> names;
        Expected expected;
    } rows[] = {
        {"Red Hat's name",
         "InitiatorName=iqn.1994-05.com.redhat:5c1b2d3e4f5a\n",
         0,
         {"iqn.1994-05.com.redhat:5c1b2d3e4f5a"},
         {KxFindingOk, "InitiatorName iqn.1994-05.com.redhat:5c1b2d3e4f5a", ""}},
        {"no file", "", ENOENT, {}, {KxFindingCritical, "is missing", "doctor-initiator-name-make"}},
        {"a file that cannot be read",
         "",
         EACCES,
         {},
         {KxFindingCritical, "cannot be read: Permission denied", "doctor-initiator-name-make"}},
        {"Debian's file before its first start",
         "GenerateName=yes\n",
         0,
         {},
         {KxFindingCritical, "sets no InitiatorName", "doctor-initiator-name-make"}},
        {"a host name where the iSCSI name belongs",
         "InitiatorName=db01\n",
         0,
         {"db01"},
         {KxFindingCritical, "InitiatorName db01 is no iSCSI name: it begins with none of iqn., eui. and naa.",
          "doctor-initiator-name-fix"}},
        {"two names: iscsid takes the first",
         "InitiatorName=iqn.2026-12.com.example:a\nInitiatorName=iqn.2026-12.com.example:b\n",
         0,
         {"iqn.2026-12.com.example:a", "iqn.2026-12.com.example:b"},
         {KxFindingWarning, "sets 2 names", "doctor-initiator-name-one"}},
        {"upper-case letters",
         "InitiatorName=iqn.2026-12.com.Example:DB01\n",
         0,
         {"iqn.2026-12.com.Example:DB01"},
         {KxFindingWarning, "has upper-case letters", "doctor-initiator-name-fix"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        host().initiatorNameText = row.text;
        host().initiatorNameError = row.error;
        host().expectRun(kRecords, 21, "", "iscsiadm: No records found\n");
        ExpectEnabledUnits();
        const KxDoctorReport report = Examine();
        EXPECT_EQ(report.initiatorNames, row.names);
        ExpectFinding(report, "initiator-name", row.expected);
    }
}

TEST(DoctorNames, IscsiNameProblem) {
    struct Row {
        const char* name;
        std::string iscsiName;
        bool valid;
        bool upper;
    } rows[] = {
        {"Debian's", "iqn.1993-08.org.debian:01:8f9330d9d764", true, false},
        {"no unique part", "iqn.2026-12.com.example", true, false},
        {"eui", "eui.02004567A425678D", true, true},
        {"naa of 16 digits", "naa.52004567BA64678D", true, true},
        {"naa of 32 digits", "naa.62004567ba64678d0123456789abcdef", true, false},
        {"naa of 20 digits", "naa.52004567ba64678d0123", false, false},
        {"eui with a letter past f", "eui.02004567a425678g", false, false},
        {"no date", "iqn.com.example:h1", false, false},
        {"month 13", "iqn.2026-13.com.example:h1", false, false},
        {"no domain", "iqn.2026-12:h1", false, false},
        {"an empty label in the domain", "iqn.2026-12.com..example:h1", false, false},
        {"a blank", "iqn.2026-12.com.example:h 1", false, false},
        {"an underscore", "iqn.2026-12.com.example:db_01", false, false},
        {"224 bytes", "iqn.2026-12.com.example:" + std::string(200, 'a'), false, false},
        {"223 bytes", "iqn.2026-12.com.example:" + std::string(199, 'a'), true, false},
        {"upper case in the domain", "iqn.2026-12.com.Example:h1", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool upper = false;
        const std::string problem = kxiscsi::detail::IscsiNameProblem(row.iscsiName, &upper);
        EXPECT_EQ(problem.empty(), row.valid) << problem;
        if (row.valid) {
            EXPECT_EQ(upper, row.upper);
        }
    }
}

// A file system on the volume, its /etc/fstab line and the records the boot would log on through.
TEST_F(DoctorTest, FstabAndTheRecordsABootLogsOnThrough) {
    struct Row {
        const char* name;
        std::string fstab;
        int fstabError;
        std::string records;
        Expected fstabFinding;
        bool startupChecked;
        Expected startup;
    } rows[] = {
        {"_netdev and nofail, both records automatic",
         "UUID=0b5a  /srv/vol1  xfs  _netdev,nofail  0 0\n",
         0,
         Vol1Records("automatic", "automatic"),
         {KxFindingOk, "/srv/vol1 (/etc/fstab line 1) has _netdev and nofail", ""},
         true,
         {KxFindingOk, "the records of its 2 sessions start automatically", ""}},
        // The fault the lab makes: the line lost its _netdev.
        {"no _netdev and no nofail: the boot stops in emergency mode",
         "# data\nUUID=0b5a  /srv/vol1/  xfs  defaults  0 0\n",
         0,
         Vol1Records("automatic", "automatic"),
         {KxFindingCritical, "/srv/vol1 (/etc/fstab line 2) has no _netdev", "doctor-fstab-netdev"},
         true,
         {KxFindingOk, "start automatically", ""}},
        {"no _netdev, with nofail",
         "UUID=0b5a /srv/vol1 xfs nofail 0 0\n",
         0,
         Vol1Records("automatic", "automatic"),
         {KxFindingWarning, "until it gives up", "doctor-fstab-netdev"},
         true,
         {KxFindingOk, "start automatically", ""}},
        {"_netdev without nofail",
         "UUID=0b5a /srv/vol1 xfs _netdev 0 0\n",
         0,
         Vol1Records("automatic", "automatic"),
         {KxFindingWarning, "has _netdev but no nofail", "doctor-fstab-nofail"},
         true,
         {KxFindingOk, "start automatically", ""}},
        {"mounted at boot, but no record starts automatically",
         "UUID=0b5a /srv/vol1 xfs _netdev,nofail 0 0\n",
         0,
         Vol1Records("manual", "manual"),
         {KxFindingOk, "has _netdev and nofail", ""},
         true,
         {KxFindingCritical,
          "none of its records starts automatically (192.0.2.10:3260 (manual), 192.0.2.11:3260 (manual))",
          "doctor-startup"}},
        {"mounted at boot, one record manual",
         "UUID=0b5a /srv/vol1 xfs _netdev,nofail 0 0\n",
         0,
         Vol1Records("automatic", "manual"),
         {KxFindingOk, "has _netdev and nofail", ""},
         true,
         {KxFindingWarning, "the records of 192.0.2.11:3260 (manual) do not start automatically", "doctor-startup"}},
        {"mounted at boot, a session without its record",
         "UUID=0b5a /srv/vol1 xfs _netdev,nofail 0 0\n",
         0,
         plugintest::IfaceRecordText(kVol1, "192.0.2.10", "automatic"),
         {KxFindingOk, "has _netdev and nofail", ""},
         true,
         {KxFindingWarning, "192.0.2.11:3260 (no record)", "doctor-startup"}},
        // Records that start automatically under a volume mounted by hand are as they should be.
        {"mounted by hand, records manual",
         "UUID=ffff /srv/other xfs _netdev 0 0\n",
         0,
         Vol1Records("manual", "manual"),
         {KxFindingOk, "/dev/mapper/mpatha1 is mounted on /srv/vol1 by hand", ""},
         false,
         {}},
        {"no /etc/fstab at all", "", ENOENT, Vol1Records("manual", "manual"), {KxFindingOk, "by hand", ""}, false, {}},
        {"an /etc/fstab that cannot be read",
         "",
         EACCES,
         Vol1Records("automatic", "automatic"),
         {KxFindingWarning, "/etc/fstab cannot be read: Permission denied", ""},
         false,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        TwoPathVolume();
        host().fstabText = row.fstab;
        host().fstabError = row.fstabError;
        ExpectMapView();
        host().expectRun(kRecords, 0, row.records);
        ExpectEnabledUnits();
        const KxDoctorReport report = Examine();
        ExpectFinding(report, "fstab", row.fstabFinding);
        if (row.startupChecked) {
            ExpectFinding(report, "startup", row.startup);
        } else {
            EXPECT_EQ(FindingOf(report, "startup"), nullptr);
        }
    }
    // A line that names a disk by its kernel name is one more finding of its own.
    SetUp();
    TwoPathVolume();
    host().fstabText = "/dev/dm-1 /srv/vol1 xfs _netdev,nofail 0 0\n";
    ExpectMapView();
    host().expectRun(kRecords, 0, Vol1Records("automatic", "automatic"));
    ExpectEnabledUnits();
    const KxDoctorReport report = Examine();
    int fstab = 0;
    for (const KxFinding& finding : report.findings) {
        if (finding.check != "fstab") continue;
        ++fstab;
        if (finding.verdict == KxFindingWarning) {
            EXPECT_THAT(finding.text, HasSubstr("names its device /dev/dm-1"));
            EXPECT_EQ(finding.nextStep, "doctor-fstab-name");
            EXPECT_THAT(finding.hint, HasSubstr("blkid /dev/mapper/mpatha1"));
        }
    }
    EXPECT_EQ(fstab, 2);
}

// A target of two sessions whose disks are in no map, and the reason multipath gives.
TEST_F(DoctorTest, TwoSessionsInNoMap) {
    const std::string check = "/sbin/multipath -v3 -c /dev/sdb";
    const std::string config = "/sbin/multipathd show config";
    struct Row {
        const char* name;
        std::set<std::string> tools;
        bool multipathd;
        std::string checkOut, checkErr;  // multipath -v3 -c's answer; unscripted where the check is not run
        bool checkRun;
        std::string configText;  // multipathd show config; unscripted where empty
        Expected expected;
    } rows[] = {
        {"multipath-tools not installed",
         {"/sbin/iscsiadm", "/sbin/dmsetup", "/usr/bin/systemctl"},
         false,
         "",
         "",
         false,
         "",
         {KxFindingWarning, "multipath-tools is not installed", "doctor-multipath-install"}},
        {"multipathd does not run",
         {},
         false,
         "",
         "",
         false,
         "",
         {KxFindingWarning, "multipathd does not run", "doctor-multipathd"}},
        {"a blacklisted WWID",
         {},
         true,
         "Dec 18 11:32:45 | sdb: udev property ID_WWN whitelisted\n"
         "Dec 18 11:32:45 | sdb: wwid 360000000000000000e00000000010001 blacklisted\n",
         "",
         true,
         "",
         {KxFindingWarning, "multipath says wwid 360000000000000000e00000000010001 blacklisted",
          "doctor-multipath-blacklist"}},
        {"find_multipaths strict and no WWID in the wwids file",
         {},
         true,
         "",
         "",
         true,
         "defaults {\n\tverbosity 2\n\tfind_multipaths \"strict\"\n\tfast_io_fail_tmo 5\n}\n",
         {KxFindingWarning, "find_multipaths is strict", "doctor-multipath-wwids"}},
        {"no reason given",
         {},
         true,
         "",
         "",
         true,
         "defaults {\n\tfind_multipaths \"on\"\n}\n",
         {KxFindingWarning, "multipath names no reason (find_multipaths on)", "doctor-multipath-why"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        FakeStorage& t = host().storage;
        t.addSession(3, kVol1, "192.0.2.10", 3260, "host5");
        t.addDisk(3, "5:0:0:1", "sdb");
        t.addSession(4, kVol1, "192.0.2.11", 3260, "host6");
        t.addDisk(4, "6:0:0:1", "sdc");
        if (!row.tools.empty()) host().presentTools = row.tools;
        t.processes = row.multipathd ? std::set<std::string>{"iscsid", "multipathd"} : std::set<std::string>{"iscsid"};
        host().expectRun("/sbin/dmsetup status --target multipath", 0, "");
        plugintest::ExpectNoFirmwareBoot();
        host().expectRun(kRecords, 0, Vol1Records("manual", "manual"));
        ExpectEnabledUnits();
        if (row.checkRun) host().expectRun(check, 1, row.checkOut, row.checkErr);
        if (!row.configText.empty()) host().expectRun(config, 0, row.configText);
        const KxDoctorReport report = Examine();
        ExpectFinding(report, "multipath", row.expected);
        const KxFinding* finding = FindingOf(report, "multipath");
        ASSERT_NE(finding, nullptr);
        EXPECT_THAT(finding->text, HasSubstr("it has 2 sessions, but /dev/sdb, /dev/sdc are in no multipath map"));
    }
}

// Each session's recovery_tmo from sysfs against open-iscsi's advice: 5 to 15 s under a map,
// the long default without one.
TEST_F(DoctorTest, SessionTimeouts) {
    struct Row {
        const char* name;
        bool mapped;
        std::map<int, int> timeouts;
        std::string configText;  // multipathd show config, asked for where a mapped session is off
        std::vector<std::pair<std::string, Expected>> findings;  // by subject
    } rows[] = {
        {"multipathd's default fast_io_fail_tmo under a map",
         true,
         {{3, 5}, {4, 5}},
         "",
         {{kVol1, {KxFindingOk, "session 4 (192.0.2.11:3260) 5 s under map mpatha", ""}}}},
        // multipathd leaves the record's 120 s where fast_io_fail_tmo is off.
        {"fast_io_fail_tmo off under a map",
         true,
         {{3, 120}, {4, 5}},
         "defaults {\n\tfast_io_fail_tmo \"off\"\n}\n",
         {{"session 3",
           {KxFindingWarning,
            "recovery_tmo 120 s: a broken path holds the map's I/O that long before it fails over (open-iscsi advises 5 "
            "to 15 s under dm-multipath; multipathd's fast_io_fail_tmo is off, so it leaves the record's "
            "replacement_timeout)",
            "doctor-timeout-map"}}}},
        {"for ever under a map",
         true,
         {{3, -1}, {4, -1}},
         "defaults {\n}\n",
         {{"session 3", {KxFindingWarning, "recovery_tmo for ever (-1)", "doctor-timeout-map"}}}},
        {"too short under a map",
         true,
         {{3, 2}, {4, 2}},
         "defaults {\n\tfast_io_fail_tmo 2\n}\n",
         {{"session 4", {KxFindingWarning, "a short pause of the network fails the path", "doctor-timeout-map"}}}},
        {"the default without a map",
         false,
         {{3, 120}, {4, 120}},
         "",
         {{kVol1, {KxFindingOk, "session 3 (192.0.2.10:3260) 120 s without a map", ""}}}},
        {"a multipath timeout left on disks in no map",
         false,
         {{3, 5}, {4, 120}},
         "",
         {{"session 3", {KxFindingWarning, "is in no map and has recovery_tmo 5 s", "doctor-timeout-single"}}}},
        {"a session whose timeout sysfs does not give is passed over",
         false,
         {{4, 120}},
         "",
         {{kVol1, {KxFindingOk, "recovery_tmo: session 4 (192.0.2.11:3260) 120 s without a map", ""}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        FakeStorage& t = host().storage;
        t.addSession(3, kVol1, "192.0.2.10", 3260, "host5");
        t.addDisk(3, "5:0:0:1", "sdb");
        t.addSession(4, kVol1, "192.0.2.11", 3260, "host6");
        t.addDisk(4, "6:0:0:1", "sdc");
        if (row.mapped) {
            t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
            ExpectMapView();
        } else {
            host().expectRun("/sbin/dmsetup status --target multipath", 0, "");
            plugintest::ExpectNoFirmwareBoot();
        }
        t.recoveryTimeouts = row.timeouts;
        host().expectRun(kRecords, 0, Vol1Records("manual", "manual"));
        ExpectEnabledUnits();
        // Two sessions in no map: multipath is asked why, and says nothing.
        if (!row.mapped) {
            host().expectRun("/sbin/multipath -v3 -c /dev/sdb", 1, "");
            host().expectRun("/sbin/multipathd show config", 0, "defaults {\n}\n");
        } else if (!row.configText.empty()) {
            host().expectRun("/sbin/multipathd show config", 0, row.configText);
        }
        const KxDoctorReport report = Examine();
        for (const auto& [subject, expected] : row.findings) ExpectFinding(report, "timeout", expected, subject);
    }
}

// A volume the host runs from (its root file system on the target's disk): named as such, its
// system mount not judged as a data volume's line, and its session's timeout against open-iscsi's
// advice for iSCSI root rather than a data volume's 120 s.
TEST_F(DoctorTest, AVolumeTheHostRunsFrom) {
    struct Row {
        const char* name;
        int seconds;
        Expected timeout;
    } rows[] = {
        {"the data volume's default",
         120,
         {KxFindingWarning, "carries the running system and has recovery_tmo 120 s", "doctor-timeout-root"}},
        {"open-iscsi's advice for iSCSI root",
         86400,
         {KxFindingOk, "86400 s without a map, the host running from it", ""}},
        {"for ever", -1, {KxFindingOk, "for ever (-1) without a map", ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        FakeStorage& t = host().storage;
        t.addSession(3, kVol1, "192.0.2.10", 3260, "host5");
        t.addDisk(3, "5:0:0:1", "sdb");
        t.mount("sdb", "/");
        t.recoveryTimeouts = {{3, row.seconds}};
        // No line of / names _netdev, and its record starts as the firmware or the initramfs has it.
        host().fstabText = "/dev/sdb / xfs defaults 0 0\n";
        host().expectRun("/sbin/dmsetup status --target multipath", 0, "");
        plugintest::ExpectNoFirmwareBoot();
        host().expectRun(kRecords, 0, plugintest::IfaceRecordText(kVol1, "192.0.2.10", "manual"));
        ExpectEnabledUnits();
        const KxDoctorReport report = Examine();
        ExpectFinding(report, "boot-session", {KxFindingOk, "the host runs from it: /dev/sdb carries /", ""});
        EXPECT_EQ(FindingOf(report, "fstab"), nullptr) << "the root file system's line is no data volume's";
        EXPECT_EQ(FindingOf(report, "startup"), nullptr) << "the initramfs logs on to it, whatever node.startup says";
        ExpectFinding(report, "timeout", row.timeout);
        if (row.timeout.verdict != KxFindingOk) {
            const KxFinding* timeout = FindingOf(report, "timeout");
            EXPECT_THAT(timeout->hint, HasSubstr("-v 86400"));
        }
    }
}

// Records that cannot be read (the caller is not root): the examination is not whole, says why,
// and still holds what the rest found.
TEST_F(DoctorTest, RecordsThatCannotBeRead) {
    TwoPathVolume();
    host().fstabText = "UUID=0b5a /srv/vol1 xfs _netdev,nofail 0 0\n";
    ExpectMapView();
    host().expectRun(kRecords, 13, "", "iscsiadm: Could not open /run/lock/iscsi/lock: Permission denied\n");
    host().expectRun(kSystemctl + " is-enabled iscsid.socket", 0, "enabled\n");
    host().expectRun(kSystemctl + " is-enabled iscsid.service", 1, "disabled\n");
    host().expectRun(kSystemctl + " is-enabled iscsi.service", 1, "disabled\n");
    host().expectRun(kSystemctl + " is-enabled open-iscsi.service", 1, "not-found\n");
    host().expectRun(kSystemctl + " is-enabled iscsi-starter.service", 1, "not-found\n");
    const KxDoctorReport report = Examine();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.error.code, 13);
    ExpectFinding(report, "boot-login",
                  {KxFindingWarning, "the node records could not be read to tell whether one should", "doctor-enable"});
    ExpectFinding(report, "fstab", {KxFindingOk, "has _netdev and nofail", ""});
    EXPECT_EQ(FindingOf(report, "startup"), nullptr) << "not judged without the records";
    ExpectFinding(report, "multipath", {KxFindingOk, "are paths of mpatha", ""});
}

// Only the target asked for is examined; the host's findings stand, and a target without a
// session is said as such.
TEST_F(DoctorTest, OneTarget) {
    TwoPathVolume();
    host().expectRun(kRecords, 0, Vol1Records("automatic", "automatic"));
    ExpectEnabledUnits();
    const KxDoctorReport report = Examine(kVol2.c_str());
    ASSERT_TRUE(report.ok);
    for (const KxFinding& finding : report.findings) EXPECT_TRUE(finding.target.empty()) << finding.check;
    EXPECT_THAT(report.notes,
                ::testing::ElementsAre("target " + kVol2 + " has no session on this host: only the host was examined"));
    EXPECT_NE(FindingOf(report, "initiator-name"), nullptr);
}

}  // namespace
