// discover, login, logout, delete and ifaces on the plug-in's 1.2 functions
// (tools/kxiscsi/KxCliNode.cpp): what each prints, what it says it changed or would change, and
// the paths of an older plug-in.
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

// The second target in the records that discover is expected to print. No row passes it as an
// argument, so the name has to match what the fake plug-in reports.
const std::string kDisk2 = "iqn.2001-05.com.example:disk2";

// Each command reaches its function with its operands and options; stdout holds its results
// (discover's records, the iface records, under --check the steps it would take), stderr nothing
// on a success but notes, and with -v or after a failure the steps it took.
TEST_F(KxiscsiProgram, NodeCommandsOnTheFunctionsOf12) {
    const std::string logOn = "log on to " + kIqn + " through " + kPortal + " (iface default)";
    const std::string records = kPortal + ",1 " + kIqn + " (new)\n" + kPortal + ",1 " + kDisk2 + "\n";
    const std::string kGone = "iqn.2001-05.com.example:gone";
    const Env unchanged = {{"KXFAKE_CHANGED", "0"}};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        std::string call;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"discover prints the records, the new ones marked",
         {"discover", kPortal},
         {},
         0,
         "KxDiscoverTargets [" + kPortal + "]\n",
         records,
         ""},
        {"discover through ifaces names each record's iface but the default one",
         {"discover", kPortal, "--iface", "eth1-a", "--iface", "default"},
         {},
         0,
         "KxDiscoverTargets [" + kPortal + "] iface [eth1-a] [default]\n",
         kPortal + ",1 " + kIqn + " (iface eth1-a, new)\n" + kPortal + ",1 " + kDisk2 + " (iface eth1-a)\n" + records,
         ""},
        {"discover that finds nothing new",
         {"discover", kPortal},
         unchanged,
         0,
         "KxDiscoverTargets [" + kPortal + "]\n",
         kPortal + ",1 " + kIqn + "\n" + kPortal + ",1 " + kDisk2 + "\n",
         ""},
        {"discover --check: the records, and what it would do",
         {"discover", kPortal, "--check"},
         {},
         0,
         "KxDiscoverTargets [" + kPortal + "] check\n",
         records + "would discover " + kPortal + "\n",
         ""},
        {"discover --check of nothing new",
         {"discover", kPortal, "--check"},
         unchanged,
         0,
         "KxDiscoverTargets [" + kPortal + "] check\n",
         kPortal + ",1 " + kIqn + "\n" + kPortal + ",1 " + kDisk2 + "\nwould change nothing\n",
         ""},
        // The records of a target the portal no longer offers come after those it offers.
        {"discover lists the stale records last",
         {"discover", kPortal, "--iface", "eth1-a"},
         {{"KXFAKE_STALE", "1"}},
         0,
         "KxDiscoverTargets [" + kPortal + "] iface [eth1-a]\n",
         kPortal + ",1 " + kIqn + " (iface eth1-a, new)\n" + kPortal + ",1 " + kDisk2 + " (iface eth1-a)\n" + kPortal +
             ",1 " + kGone + " (iface eth1-a, stale)\n",
         ""},
        {"discover --prune says which it deleted",
         {"discover", kPortal, "--prune"},
         {{"KXFAKE_STALE", "1"}},
         0,
         "KxDiscoverTargets [" + kPortal + "] prune\n",
         records + kPortal + ",1 " + kGone + " (stale, deleted)\n",
         ""},
        {"discover --prune --check says which it would delete",
         {"discover", kPortal, "--prune", "--check"},
         {{"KXFAKE_STALE", "1"}},
         0,
         "KxDiscoverTargets [" + kPortal + "] check prune\n",
         records + kPortal + ",1 " + kGone + " (stale, would be deleted)\n" + "would discover " + kPortal +
             "\nwould delete node record " + kGone + " at " + kPortal + "\n",
         ""},
        {"login is quiet", {"login", kPortal, kIqn}, {}, 0, "KxLogOnTarget [" + kPortal + "] [" + kIqn + "]\n", "", ""},
        {"login -v says what it did (the plug-in's lines go to the log file)",
         {"-v", "--log-file", path("log"), "login", kPortal, kIqn},
         {},
         0,
         "KxLogOnTarget [" + kPortal + "] [" + kIqn + "]\n",
         "",
         "kxiscsi: done: " + logOn + "\n"},
        {"login of a target logged on already: the note only",
         {"login", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}, {"KXFAKE_NOTE", "already logged on through " + kPortal}},
         0,
         "KxLogOnTarget [" + kPortal + "] [" + kIqn + "]\n",
         "",
         "kxiscsi: note: already logged on through " + kPortal + "\n"},
        {"login --check prints what it would do, and does nothing else",
         {"-v", "--log-file", path("log"), "login", kPortal, kIqn, "--check"},
         {},
         0,
         "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] check\n",
         "would " + logOn + "\n",
         ""},
        {"a failed login says what it did before",
         {"login", kPortal, kIqn, "--iface", "eth1-a"},
         {{"KXFAKE_RESULT", "0"}},
         1,
         "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] iface [eth1-a]\n",
         "",
         "kxiscsi: fake volume failure\n"
         "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
         "kxiscsi: next step: fake next step\n"
         "kxiscsi: done: " +
             logOn + "\n"},
        {"logout of what is not there succeeds with a note",
         {"logout", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}, {"KXFAKE_NOTE", "no session of " + kIqn + " through " + kPortal}},
         0,
         "KxLogOffTarget [" + kPortal + "] [" + kIqn + "]\n",
         "",
         "kxiscsi: note: no session of " + kIqn + " through " + kPortal + "\n"},
        {"logout through an iface",
         {"logout", kPortal, kIqn, "--iface", "eth1-a"},
         {},
         0,
         "KxLogOffTarget [" + kPortal + "] [" + kIqn + "] iface [eth1-a]\n",
         "",
         ""},
        {"logout --force past disks in use",
         {"logout", kPortal, kIqn, "--force"},
         {},
         0,
         "KxLogOffTarget [" + kPortal + "] [" + kIqn + "] force\n",
         "",
         ""},
        {"delete --check",
         {"delete", kPortal, kIqn, "--check"},
         {},
         0,
         "KxDeleteNodeRecords [" + kPortal + "] [" + kIqn + "] check\n",
         "would delete node record " + kIqn + " at " + kPortal + "\n",
         ""},
        {"delete of what is not there --check",
         {"delete", kPortal, kIqn, "--check"},
         unchanged,
         0,
         "KxDeleteNodeRecords [" + kPortal + "] [" + kIqn + "] check\n",
         "would change nothing\n",
         ""},
        {"ifaces, a line each, with what it is bound to",
         {"ifaces"},
         {},
         0,
         "KxListIfaces\n",
         "default  tcp\n"
         "eth1-a  tcp  net_ifacename eth1  hwaddress 52:54:00:12:34:56  ipaddress 192.0.2.50\n"
         "iser  iser\n",
         ""},
        {"ifaces that fail",
         {"ifaces"},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_IFACES", "0"}},
         1,
         "KxListIfaces\n",
         "",
         "kxiscsi: fake volume failure\n"
         "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
         "kxiscsi: next step: fake next step\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectOutcome(row.args, row.env, "", row.status, row.call, row.out, row.err);
    }
}

// With --json every command of the node database says whether it changed the initiator's state
// ("changed", with --check: whether it would), and how ("actions"); discover its records, ifaces
// the iface records.
TEST_F(KxiscsiProgram, NodeJsonShapes) {
    using nlohmann::json;
    const std::string logOn = "log on to " + kIqn + " through " + kPortal + " (iface default)";
    const json record1 = {{"target", kIqn},    {"portal", "192.0.2.10:3260"}, {"tpgt", 1},
                          {"iface", "eth1-a"}, {"startup", "automatic"},      {"new", true}};
    const json record2 = {{"target", kDisk2},  {"portal", "192.0.2.10:3260"}, {"tpgt", 1},
                          {"iface", "eth1-a"}, {"startup", "manual"},         {"new", false}};
    const json none = json::array();
    using Row = JsonRow;
    const std::vector<Row> rows = {
        {"discover, with the records and which are new",
         {"discover", kPortal, "--iface", "eth1-a"},
         {},
         0,
         {{"ok", true},
          {"command", "discover"},
          {"records", {record1, record2}},
          {"stale", none},
          {"changed", true},
          {"actions", {"discover " + kPortal}}}},
        {"discover --prune, with the stale records and which it deleted",
         {"discover", kPortal, "--iface", "eth1-a", "--prune"},
         {{"KXFAKE_STALE", "1"}},
         0,
         {{"ok", true},
          {"command", "discover"},
          {"records", {record1, record2}},
          {"stale",
           {{{"target", "iqn.2001-05.com.example:gone"},
             {"portal", "192.0.2.10:3260"},
             {"tpgt", 1},
             {"iface", "eth1-a"},
             {"startup", "manual"},
             {"deleted", true}}}},
          {"changed", true},
          {"actions", {"discover " + kPortal, "delete node record iqn.2001-05.com.example:gone at 192.0.2.10:3260"}}}},
        {"discover --check",
         {"discover", kPortal, "--iface", "eth1-a", "--check"},
         {},
         0,
         {{"ok", true},
          {"command", "discover"},
          {"records", {record1, record2}},
          {"stale", none},
          {"changed", true},
          {"actions", {"discover " + kPortal}},
          {"check", true}}},
        {"login",
         {"login", kPortal, kIqn},
         {},
         0,
         {{"ok", true}, {"command", "login"}, {"changed", true}, {"actions", {logOn}}}},
        {"logout of what is not there",
         {"logout", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}, {"KXFAKE_NOTE", "not there"}},
         0,
         {{"ok", true}, {"command", "logout"}, {"changed", false}, {"actions", none}, {"notes", {"not there"}}}},
        {"delete --check of what is not there",
         {"delete", kPortal, kIqn, "--check"},
         {{"KXFAKE_CHANGED", "0"}},
         0,
         {{"ok", true}, {"command", "delete"}, {"changed", false}, {"actions", none}, {"check", true}}},
        {"a failed login: what it changed before",
         {"login", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}},
         1,
         {{"ok", false},
          {"command", "login"},
          {"changed", true},
          {"actions", {logOn}},
          {"error",
           {{"message", "fake volume failure"},
            {"code", 24},
            {"name", "FAKE_NAME_24"},
            {"meaning", "fake meaning"},
            {"reason", {"iscsiadm exit status 24 (FAKE_NAME_24): fake meaning"}},
            {"hint", "fake next step"}}}}},
        {"ifaces",
         {"ifaces"},
         {},
         0,
         {{"ok", true},
          {"command", "ifaces"},
          {"ifaces",
           {{{"name", "default"},
             {"transport", "tcp"},
             {"hwaddress", ""},
             {"ipaddress", ""},
             {"net_ifacename", ""},
             {"initiatorname", ""}},
            {{"name", "eth1-a"},
             {"transport", "tcp"},
             {"hwaddress", "52:54:00:12:34:56"},
             {"ipaddress", "192.0.2.50"},
             {"net_ifacename", "eth1"},
             {"initiatorname", "iqn.1994-05.com.example:host1"}},
            {{"name", "iser"},
             {"transport", "iser"},
             {"hwaddress", ""},
             {"ipaddress", ""},
             {"net_ifacename", ""},
             {"initiatorname", ""}}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectJson(row.args, row.env, row.status, row.expected);
    }
}

// A plug-in of 1.1 has none of the 1.2 functions: a command line that asks for nothing new takes
// the older operations (and says nothing of what changed, which they cannot tell); one that asks
// for what only a 1.2 function does fails with exit status 3 before any call, naming the function
// and the option; rescan and ifaces have no older path.
TEST_F(KxiscsiProgram, AnOlderPluginKeepsTodaysPaths) {
    // The line break at the end belongs to the file and not to the password: the CHAP row expects
    // [S3cret-pw] in the recorded call.
    writeFile(path("password"), "S3cret-pw\n", 0600);
    const std::string pw = path("password");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        // One field serves both outcomes, so status decides what the text is compared with.
        std::string text;  // status 0: the call; else what stderr says
    };
    // Ends with the line break because the message is compared as a whole.
    const std::string came = " (it came with KXISCSI_1.2)\n";
    // The start of every refusal. With "KxDiscoverTargets, which --iface needs" and the ending
    // above it makes one full line; rescan and ifaces leave out the "which" part, because the
    // command itself needs the function and no option is to blame.
    const std::string plugin = "kxiscsi: the plug-in " + std::string(FAKE_PLUGIN_11) + " has no ";
    // Every status 0 row has a refused counterpart with one option more. The option named is the
    // one the older function cannot serve: the mutual CHAP row passes --chap-user as well, but the
    // message blames --chap-user-in, since plain CHAP works with the older logon.
    const std::vector<Row> rows = {
        {"discover", {"discover", kPortal}, 0, "RefreshiSCSITargetPortal [" + kPortal + "]\n"},
        {"login with CHAP",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", pw},
         0,
         "LogOnToiSCSITargetUsingCHAP [" + kPortal + "] [" + kIqn + "] [u] [S3cret-pw]\n"},
        {"logout", {"logout", kPortal, kIqn}, 0, "LogOffFromiSCSITarget [" + kPortal + "] [" + kIqn + "]\n"},
        {"delete", {"delete", kPortal, kIqn}, 0, "DeleteiSCSIIQNFromiSCSIAdmDb [" + kPortal + "] [" + kIqn + "]\n"},
        {"attach", {"attach", kPortal, kIqn}, 0, "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=0 wait=30\n"},
        {"detach",
         {"detach", kPortal, kIqn, "--delete"},
         0,
         "KxDetachVolume [" + kPortal + "] [" + kIqn + "] all=0 delete=1 force=0 wait=30\n"},
        {"discover through an iface",
         {"discover", kPortal, "--iface", "eth1-a"},
         3,
         plugin + "KxDiscoverTargets, which --iface needs" + came},
        {"discovery CHAP",
         {"discover", kPortal, "--discovery-chap-user", "d", "--discovery-chap-password-file", pw},
         3,
         plugin + "KxDiscoverTargets, which --discovery-chap-user needs" + came},
        {"login --check", {"login", kPortal, kIqn, "--check"}, 3, plugin + "KxLogOnTarget, which --check needs" + came},
        {"mutual CHAP",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", pw, "--chap-user-in", "t",
          "--chap-password-in-stdin"},
         3,
         plugin + "KxLogOnTarget, which --chap-user-in needs" + came},
        {"logout through an iface",
         {"logout", kPortal, kIqn, "--iface", "eth1-a"},
         3,
         plugin + "KxLogOffTarget, which --iface needs" + came},
        {"delete --check",
         {"delete", kPortal, kIqn, "--check"},
         3,
         plugin + "KxDeleteNodeRecords, which --check needs" + came},
        {"attach --startup",
         {"attach", kPortal, kIqn, "--startup", "keep"},
         3,
         plugin + "KxAttachVolumeEx, which --startup needs" + came},
        {"detach through an iface",
         {"detach", kPortal, kIqn, "--iface", "eth1-a"},
         3,
         plugin + "KxDetachVolumeEx, which --iface needs" + came},
        {"rescan", {"rescan", kPortal, kIqn}, 3, plugin + "KxRescanVolume" + came},
        {"ifaces", {"ifaces"}, 3, plugin + "KxListIfaces" + came},
    };
    // Must come before the first run, as the runs in the loop leave the choice of the plug-in to
    // the fixture.
    m_plugin = FAKE_PLUGIN_11;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets this text on stdin, though just the mutual CHAP row has an option that
        // asks for it, and that row is refused.
        Result r = run(row.args, {}, "S3cret-in\n");
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status == 0) {
            // Compared before the --json run below, which makes a call of its own.
            EXPECT_EQ(operationCalls(), row.text);
            // The second run gets no stdin, which is enough because the rows that succeed take
            // their password from a file. The last argument of parse turns exceptions off, so text
            // that is not JSON gives a discarded value.
            const nlohmann::json object = nlohmann::json::parse(run(WithJson(row.args)).out, nullptr, false);
            EXPECT_EQ(object["ok"], true);
            // The key has to be absent, not false: false would claim that nothing changed, which
            // the older functions cannot know.
            EXPECT_FALSE(object.contains("changed")) << object;
            EXPECT_FALSE(object.contains("actions")) << object;
        } else {
            // The whole of stderr is compared, so a refusal is one line without a pointer to the
            // help: the command line was right and the plug-in is too old.
            EXPECT_EQ(r.err, row.text);
            EXPECT_EQ(operationCalls(), "");
        }
    }
    // The oldest plug-in has neither function of a rescan.
    Result r = run({"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "rescan", kPortal, kIqn}, {}, "", KXISCSI_BIN, false);
    EXPECT_EQ(r.status, 3);
    // A part is enough here, because the full line also holds the path of this other plug-in.
    EXPECT_THAT(r.err, HasSubstr("has no KxRescanVolume (it came with KXISCSI_1.2)"));
}

// A refusal of what the host runs from is its own reason: kxiscsi's words of the next step name
// --boot-volume, and the plug-in's failure lines are not needed to say why.
TEST_F(KxiscsiProgram, ABootVolumesRefusalSaysHowToGoOn) {
    for (const std::string command : {"logout", "detach", "delete"}) {
        SCOPED_TRACE(command);
        // --force, where the command has it, is no way past.
        std::vector<std::string> args = {command, kPortal, kIqn};
        if (command != "delete") args.push_back("--force");
        const Result r = run(args, {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}, {"KXFAKE_NEXT_STEP", "boot-volume"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("kxiscsi: next step: the host runs from this volume"));
        EXPECT_THAT(r.err, HasSubstr("add --boot-volume"));
        EXPECT_THAT(r.err, Not(HasSubstr("fake failure line")));
        const nlohmann::json json = nlohmann::json::parse(
            run({"--json", command, kPortal, kIqn},
                {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}, {"KXFAKE_NEXT_STEP", "boot-volume"}})
                .out);
        EXPECT_EQ(json["error"]["hint_id"], "boot-volume");
        EXPECT_THAT(json["error"]["module_hint"].get<std::string>(), HasSubstr("run kxiscsi with --boot-volume"));
        EXPECT_FALSE(json["error"].contains("log"));
    }
}

// --prune, --min-paths and --boot-volume are read by a plug-in of 1.3 alone: one of 1.2 would not
// see them, so kxiscsi refuses them there rather than do what was not asked (a boot volume's
// logoff would be refused all the same, but for want of the option, not as asked); one of 1.3 is
// handed them.
TEST_F(KxiscsiProgram, TheOptionsOf13NeedAPluginOf13) {
    struct Row {
        std::vector<std::string> args;
        std::string option;
        std::string handed;  // as the call line shows it
    } rows[] = {
        {{"discover", kPortal, "--prune"}, "--prune", " prune\n"},
        {{"attach", kPortal, kIqn, "--min-paths", "2"}, "--min-paths", " min_paths=2\n"},
        {{"logout", kPortal, kIqn, "--boot-volume"}, "--boot-volume", " boot_volume\n"},
        {{"detach", kPortal, kIqn, "--boot-volume", "--force"}, "--boot-volume", " force boot_volume\n"},
        {{"delete", kPortal, kIqn, "--boot-volume"}, "--boot-volume", " boot_volume\n"},
        {{"attach", kPortal, kIqn, "--replacement-timeout", "30"},
         "--replacement-timeout (or the configuration's replacement_timeout)",
         " replacement_timeout=30\n"},
    };
    const std::string older =
        "kxiscsi: the plug-in " + std::string(FAKE_PLUGIN_12) + " is older than KXISCSI_1.3, which ";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.option);
        m_plugin = FAKE_PLUGIN_12;
        const Result refused = run(row.args);
        EXPECT_EQ(refused.status, 3);
        EXPECT_EQ(refused.err, older + row.option + " needs\n");
        EXPECT_EQ(operationCalls(), "");
        m_plugin = FAKE_PLUGIN;
        EXPECT_EQ(run(row.args).status, 0);
        EXPECT_THAT(operationCalls(), HasSubstr(row.handed));
    }
    EXPECT_EQ(run({"attach", kPortal, kIqn, "--min-paths", "0"}).status, 2) << "a path at least";
}

}  // namespace
}  // namespace programtest
