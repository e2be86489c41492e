// attach, detach, rescan and status (tools/kxiscsi/KxCliVolume.cpp): each reaches the plug-in's
// volume function (of 1.2 where the plug-in has it, else of 1.1), shows its result as text and as
// JSON, and refuses bad operands or an older plug-in.
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

// Each volume command reaches its function with its operands and options, and shows its result:
// the devices, or what was removed, or the state, on stdout; a failure's reason, iscsiadm's exit
// status explained and the next step on stderr.
TEST_F(KxiscsiProgram, VolumeCommandsCallTheirFunction) {
    m_plugin = FAKE_PLUGIN_11;  // the functions of 1.1, which a plug-in of 1.1 has
    writeFile(path("password"), "pw-from-file\n", 0600);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string call;
        std::string out;
        std::string failedOut;  // stdout of the same command when it fails
    };
    const std::string statusOut =
        "Sessions:\n"
        "  3  iqn.2001-05.com.example:disk1  192.0.2.10:3260  tcp  LOGGED_IN\n"
        "      /dev/sdb  5:0:0:1  16.0 MiB  running  held by /dev/dm-0\n"
        "Stacked on them:\n"
        "  /dev/mapper/mpatha  multipath /dev/dm-0  on /dev/sdb  mounted on /mnt/vol\n"
        "Node records:\n"
        "  iqn.2001-05.com.example:disk1  192.0.2.10:3260,1  startup manual\n";
    const std::string statusRead = statusOut.substr(0, statusOut.find("Node records:"));
    const std::vector<Row> rows = {
        {"attach",
         {"attach", kPortal, kIqn},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=0 wait=30\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"attach through every portal, with a bound",
         {"attach", kPortal, kIqn, "--all-portals", "--wait", "5"},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=1 wait=5\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"attach with CHAP",
         {"attach", kPortal, kIqn, "--chap-user", "user one", "--chap-password-file", path("password")},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] chap [user one] [pw-from-file] all=0 wait=30\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"detach",
         {"detach", kPortal, kIqn},
         "KxDetachVolume [" + kPortal + "] [" + kIqn + "] all=0 delete=0 force=0 wait=30\n",
         "removed /dev/mapper/mpatha\nremoved /dev/sdb\nremoved session 3\n",
         ""},
        // Regression: CLI11 read a leading 0 as octal, and 010 waited 8 s.
        {"a wait with leading zeros is decimal",
         {"attach", kPortal, kIqn, "--wait", "010"},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=0 wait=10\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"detach with every option",
         {"detach", kPortal, kIqn, "--all-portals", "--delete", "--force", "--wait", "0"},
         "KxDetachVolume [" + kPortal + "] [" + kIqn + "] all=1 delete=1 force=1 wait=0\n",
         "removed /dev/mapper/mpatha\nremoved /dev/sdb\nremoved session 3\n",
         ""},
        // A failed status could not list the node records: they are not shown, not even as none.
        {"status", {"status"}, "KxGetVolumeStatus []\n", statusOut, statusRead},
        {"status of one target", {"status", kIqn}, "KxGetVolumeStatus [" + kIqn + "]\n", statusOut, statusRead},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result ok = run(row.args);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(operationCalls(), row.call);
        EXPECT_EQ(ok.out, row.out);
        EXPECT_THAT(ok.err, Not(HasSubstr("kxiscsi: ")));

        Result failed = run(row.args, {{"KXFAKE_RESULT", "0"}});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, row.failedOut);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: fake volume failure\n"
                                          "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
                                          "kxiscsi: next step: fake next step\n"));
        EXPECT_THAT(run(row.args, {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}}).err,
                    AllOf(HasSubstr("kxiscsi: fake volume failure\nkxiscsi: next step: fake next step\n"),
                          Not(HasSubstr("exit status"))))
            << "a failure that is not iscsiadm's has no exit status to explain";
    }
    Result noted = run({"detach", kPortal, kIqn}, {{"KXFAKE_NOTE", "not attached: " + kIqn + " has no session"}});
    EXPECT_EQ(noted.status, 0);
    EXPECT_THAT(noted.err, HasSubstr("kxiscsi: note: not attached: " + kIqn + " has no session\n"));
}

// The exit status that is a volume function's reason is named for its tool, as the call's record
// has it: a map that multipath could not flush is no iscsiadm failure.
TEST_F(KxiscsiProgram, AnExitStatusIsNamedForItsTool) {
    struct Row {
        const char* name;
        std::string program;  // the record's failed run; empty: none named
        std::string line;
    } rows[] = {
        {"iscsiadm, as the record has it", "/sbin/iscsiadm", "kxiscsi: iscsiadm exit status 1: fake meaning\n"},
        {"no program in the record", "", "kxiscsi: iscsiadm exit status 1: fake meaning\n"},
        // Regression: "iscsiadm exit status 1" followed a failed multipath -f.
        {"multipath", "/sbin/multipath", "kxiscsi: multipath exit status 1: fake meaning\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Env env = {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "1"}, {"KXFAKE_NAME", ""}};
        if (!row.program.empty()) env.push_back({"KXFAKE_FAILED_PROGRAM", row.program});
        const Result text = run({"detach", kPortal, kIqn, "--all-portals"}, env);
        EXPECT_EQ(text.status, 1);
        EXPECT_THAT(text.err, HasSubstr("kxiscsi: fake volume failure\n" + row.line));
        const Result json = run({"--json", "detach", kPortal, kIqn, "--all-portals"}, env);
        const nlohmann::json object = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(object.contains("error")) << json.out;
        EXPECT_EQ(object["error"].value("reason", std::vector<std::string>{}),
                  std::vector<std::string>{row.line.substr(9, row.line.size() - 10)});
    }
}

TEST_F(KxiscsiProgram, VolumeJsonShapes) {
    m_plugin = FAKE_PLUGIN_11;  // the functions of 1.1, which a plug-in of 1.1 has
    using nlohmann::json;
    const json session = {{"sid", 3},
                          {"target", kIqn},
                          {"portal", "192.0.2.10:3260"},
                          {"transport", "tcp"},
                          {"state", "LOGGED_IN"},
                          {"disks",
                           {{{"device", "/dev/sdb"},
                             {"hctl", "5:0:0:1"},
                             {"lun", 1},
                             {"size_bytes", 16 << 20},
                             {"state", "running"},
                             {"held_by", {"/dev/dm-0"}},
                             {"mounts", json::array()},
                             {"swap", false}}}}};
    const json map = {{"device", "/dev/dm-0"},        {"kind", "multipath"}, {"name", "mpatha"},
                      {"path", "/dev/mapper/mpatha"}, {"on", {"/dev/sdb"}},  {"held_by", json::array()},
                      {"mounts", {"/mnt/vol"}},       {"swap", false}};
    using Row = JsonRow;
    const std::vector<Row> rows = {
        {"attach",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_NOTE", "already attached"}},
         0,
         {{"ok", true},
          {"command", "attach"},
          {"devices", {"/dev/mapper/mpatha"}},
          {"sessions", {session}},
          {"maps", {map}},
          {"notes", {"already attached"}}}},
        {"attach that fails, with what it found",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}},
         1,
         {{"ok", false},
          {"command", "attach"},
          {"devices", json::array()},
          {"sessions", {session}},
          {"maps", json::array()},
          {"error",
           {{"message", "fake volume failure"},
            {"code", 24},
            {"name", "FAKE_NAME_24"},
            {"meaning", "fake meaning"},
            {"reason", {"iscsiadm exit status 24 (FAKE_NAME_24): fake meaning"}},
            {"hint", "fake next step"}}}}},
        {"detach",
         {"detach", kPortal, kIqn},
         {},
         0,
         {{"ok", true},
          {"command", "detach"},
          {"removed", {"/dev/mapper/mpatha", "/dev/sdb", "session 3"}},
          {"uses", json::array()},
          {"left", json::array()}}},
        {"detach refused",
         {"detach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}},
         1,
         {{"ok", false},
          {"command", "detach"},
          {"removed", json::array()},
          {"uses", {{{"device", "/dev/mapper/mpatha"}, {"use", "mounted"}, {"by", "/mnt/vol"}}}},
          {"left", json::array()},
          {"error", {{"message", "fake volume failure"}, {"hint", "fake next step"}}}}},
        {"status",
         {"status"},
         {},
         0,
         {{"ok", true},
          {"command", "status"},
          {"sessions", {session}},
          {"stacked", {map}},
          {"records",
           {{{"target", kIqn},
             {"portal", "192.0.2.10:3260"},
             {"tpgt", 1},
             {"startup", "manual"},
             {"iface", nullptr},
             {"conn_startup", nullptr}}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectJson(row.args, row.env, row.status, row.expected);
    }
    // Regression: "lun" held the whole SCSI address; it is in "hctl" now, and "lun" has the LUN.
    const struct {
        const char* hctl;
        json lun;
    } addresses[] = {
        {"5:0:0:1", 1},
        {"2:0:0:16384", 16384},
        {"7:0:3:18446744073709551615", 18446744073709551615ull},
        {"7:0:3:18446744073709551616", nullptr},
        {"7:0:3:", nullptr},
        {"7:0:3:1x", nullptr},
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address.hctl);
        const json disk = json::parse(run({"--json", "status"}, {{"KXFAKE_HCTL", address.hctl}}).out, nullptr,
                                      false)["sessions"][0]["disks"][0];
        EXPECT_EQ(disk["hctl"], address.hctl);
        EXPECT_EQ(disk["lun"], address.lun);
    }
}

// attach, detach and rescan on the functions of 1.2: their options arrive, stdout holds the devices
// (attach), what was removed (detach), each device's size before and after (rescan), or under
// --check the steps they would take; a target attached already, or not attached, is no change.
TEST_F(KxiscsiProgram, VolumeCommandsOnTheFunctionsOf12) {
    writeFile(path("password"), "pw-from-file\n", 0600);
    const std::string logOn = "log on to " + kIqn + " through " + kPortal + " (iface default)";
    const std::string startup = " on " + kIqn + " at " + kPortal;
    const std::string rescanned =
        "/dev/sdb  disk  5:0:0:1  16.0 MiB -> 32.0 MiB\n"
        "/dev/sdc  disk  5:0:0:2  none -> 8.0 MiB\n"
        "/dev/mapper/mpatha  multipath  16.0 MiB -> 32.0 MiB\n";
    const std::string grown = "kxiscsi: note: file systems are not grown: grow them with their own tool\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::string call;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"attach",
         {"attach", kPortal, kIqn},
         {},
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "]\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"attach with every option",
         {"attach",
          kPortal,
          kIqn,
          "--chap-user",
          "u",
          "--chap-password-file",
          path("password"),
          "--chap-user-in",
          "t",
          "--chap-password-in-stdin",
          "--discovery-chap-user",
          "d",
          "--discovery-chap-password-file",
          path("password"),
          "--iface",
          "eth1-a",
          "--iface",
          "eth2-b",
          "--all-portals",
          "--wait",
          "7",
          "--startup",
          "manual"},
         {},
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn +
             "] chap [u] [pw-from-file] chap_in [t] [pw-in] discovery_chap [d] [pw-from-file] iface [eth1-a] [eth2-b] "
             "all wait=7 startup=manual\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"attach -v says what it did",
         {"-v", "--log-file", path("log"), "attach", kPortal, kIqn},
         {},
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "]\n",
         "/dev/mapper/mpatha\n",
         "kxiscsi: done: " + logOn + "\nkxiscsi: done: set node.startup automatic" + startup + "\n"},
        {"attach --check prints only what it would do",
         {"attach", kPortal, kIqn, "--check", "--startup", "keep"},
         {},
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "] startup=keep check\n",
         "would " + logOn + "\nwould set node.startup automatic" + startup + "\n",
         ""},
        {"attach of a target attached already",
         {"attach", kPortal, kIqn, "--check"},
         {{"KXFAKE_CHANGED", "0"}},
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "] check\n",
         "would change nothing\n",
         ""},
        {"detach",
         {"detach", kPortal, kIqn, "--delete", "--force", "--startup", "automatic", "--iface", "eth1-a"},
         {},
         "KxDetachVolumeEx [" + kPortal + "] [" + kIqn + "] iface [eth1-a] delete force startup=automatic\n",
         "removed /dev/mapper/mpatha\nremoved /dev/sdb\nremoved session 3\n",
         ""},
        {"detach of a target that is not attached",
         {"detach", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}, {"KXFAKE_NOTE", "not attached: " + kIqn + " has no session"}},
         "KxDetachVolumeEx [" + kPortal + "] [" + kIqn + "]\n",
         "",
         "kxiscsi: note: not attached: " + kIqn + " has no session\n"},
        {"detach --check",
         {"detach", kPortal, kIqn, "--check", "--wait", "0"},
         {},
         "KxDetachVolumeEx [" + kPortal + "] [" + kIqn + "] wait=0 check\n",
         "would log off session 3\nwould set node.startup manual" + startup + "\n",
         ""},
        {"rescan: each device's size before and after, and that file systems keep theirs",
         {"rescan", kPortal, kIqn},
         {},
         "KxRescanVolume [" + kPortal + "] [" + kIqn + "]\n",
         rescanned,
         grown},
        {"rescan through every portal, with a bound",
         {"rescan", kPortal, kIqn, "--all-portals", "--wait", "5"},
         {},
         "KxRescanVolume [" + kPortal + "] [" + kIqn + "] all wait=5\n",
         rescanned,
         grown},
        {"rescan --check: the sizes now, and what it would do",
         {"rescan", kPortal, kIqn, "--check"},
         {},
         "KxRescanVolume [" + kPortal + "] [" + kIqn + "] check\n",
         "/dev/sdb  disk  5:0:0:1  16.0 MiB\n/dev/mapper/mpatha  multipath  16.0 MiB\n"
         "would rescan session 3\nwould resize map mpatha\n",
         grown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectOutcome(row.args, row.env, "pw-in\n", 0, row.call, row.out, row.err);

        Env failing = row.env;
        failing.emplace_back("KXFAKE_RESULT", "0");
        Result failed = run(row.args, failing, "pw-in\n");
        EXPECT_EQ(failed.status, 1);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: fake volume failure\n"
                                          "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
                                          "kxiscsi: next step: fake next step\n"));
    }
}

// Regression: a status that could not read the node records (not root, iscsiadm missing)
// printed "Node records: none" beside its error, and "Sessions: none" where it could not be sure.
// What it did not read is not shown, and JSON leaves it out.
TEST_F(KxiscsiProgram, AStatusShowsOnlyWhatItRead) {
    // A plug-in before 1.3 does not say what it read: kxiscsi judges it from the answer. (One of
    // 1.3 says it; StatusShowsEachPathAndTheVerdict.)
    m_plugin = FAKE_PLUGIN_11;
    using nlohmann::json;
    const std::string sessions =
        "Sessions:\n"
        "  3  iqn.2001-05.com.example:disk1  192.0.2.10:3260  tcp  LOGGED_IN\n"
        "      /dev/sdb  5:0:0:1  16.0 MiB  running  held by /dev/dm-0\n"
        "Stacked on them:\n"
        "  /dev/mapper/mpatha  multipath /dev/dm-0  on /dev/sdb  mounted on /mnt/vol\n";
    struct Row {
        const char* name;
        Env env;
        int status;
        std::string out;
        std::vector<std::string> members;  // of the JSON object besides ok, command and error
    };
    const std::vector<Row> rows = {
        {"read whole, nothing there",
         {{"KXFAKE_SESSIONS", "0"}, {"KXFAKE_RECORDS", "0"}},
         0,
         "Sessions: none\nNode records: none\n",
         {"records", "sessions", "stacked"}},
        {"the records could not be listed", {{"KXFAKE_RESULT", "0"}}, 1, sessions, {"sessions", "stacked"}},
        {"the records could not be listed, and no session was seen",
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_SESSIONS", "0"}},
         1,
         "",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result text = run({"status"}, row.env);
        EXPECT_EQ(text.status, row.status);
        EXPECT_EQ(text.out, row.out);
        Result r = run({"--json", "status"}, row.env);
        json object = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << r.out;
        std::vector<std::string> members;
        for (const auto& [key, value] : object.items())
            if (key != "ok" && key != "command" && key != "error") members.push_back(key);
        EXPECT_EQ(members, row.members);
    }
}

// Raw control characters from sysfs or a tool (a session's state holding ESC, a device's name, a
// tool's text in a failure line) never reach the terminal as themselves: they are spelled out, as
// a NUL in a failure line is. JSON carries the text itself, escaped JSON's way.
TEST_F(KxiscsiProgram, ControlCharactersFromTheSystemAreSpelledOut) {
    const std::string esc = "FAILED\x1b]0;pwned\x07\x1b[2J";
    const std::string shown = "FAILED\\x1b]0;pwned\\x07\\x1b[2J";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::string out;  // held by stdout
        std::string err;  // held by stderr
    };
    const std::vector<Row> rows = {
        // Regression: rescan's note of a session's state wrote the state's ESC to the terminal.
        {"rescan's note",
         {"rescan", kPortal, kIqn},
         {{"KXFAKE_NOTE", "session 3 is " + esc}},
         "",
         "kxiscsi: note: session 3 is " + shown + "\n"},
        {"a session's state in status", {"status"}, {{"KXFAKE_STATE", esc}}, "tcp  " + shown + "\n", ""},
        {"a failure's message and the steps done",
         {"detach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_NOTE", "left " + esc}},
         "",
         "kxiscsi: note: left " + shown + "\n"},
        {"a device's name", {"device", kIqn}, {{"KXFAKE_DEVICE", "/dev/" + esc}}, "/dev/" + shown + "\n", ""},
        {"a tool's text in the plug-in's failure line",
         {"login", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}, {"KXFAKE_FAILURE", "iscsiadm: " + esc}},
         "",
         "iscsiadm: " + shown + "\n"},
        {"a tool's text at -v",
         {"-v", "login", kPortal, kIqn},
         {{"KXFAKE_FAILURE", "iscsiadm: " + esc}},
         "",
         "iscsiadm: " + shown + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name) == "a device's name" ||
            std::string(row.name) == "a tool's text in the plug-in's failure line")
            m_plugin = FAKE_PLUGIN_11;
        else
            m_plugin = FAKE_PLUGIN;
        Result r = run(row.args, row.env);
        EXPECT_THAT(r.out, HasSubstr(row.out));
        EXPECT_THAT(r.err, HasSubstr(row.err));
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find('\x07'), std::string::npos);
    }
    m_plugin = FAKE_PLUGIN;
    const nlohmann::json object =
        nlohmann::json::parse(run({"--json", "rescan", kPortal, kIqn}, {{"KXFAKE_NOTE", esc}}).out, nullptr, false);
    EXPECT_THAT(object["notes"], ::testing::Contains(esc));
}

// What a failed run changed is reported, every command of a change alike: "changed" and its
// "actions" in JSON, and the steps done on stderr.
TEST_F(KxiscsiProgram, AFailedRunSaysWhatItChanged) {
    const std::vector<std::vector<std::string>> commands = {
        {"discover", kPortal},     {"login", kPortal, kIqn},  {"logout", kPortal, kIqn}, {"delete", kPortal, kIqn},
        {"attach", kPortal, kIqn}, {"detach", kPortal, kIqn}, {"rescan", kPortal, kIqn},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        Result r = run(WithJson(args), {{"KXFAKE_RESULT", "0"}});
        EXPECT_EQ(r.status, 1);
        const nlohmann::json object = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << r.out;
        EXPECT_EQ(object["ok"], false);
        EXPECT_EQ(object["changed"], true);
        ASSERT_TRUE(object["actions"].is_array());
        EXPECT_FALSE(object["actions"].empty());
        for (const auto& action : object["actions"])
            EXPECT_THAT(r.err, HasSubstr("kxiscsi: done: " + action.get<std::string>() + "\n"));
    }
}

TEST_F(KxiscsiProgram, VolumeJsonShapesOf12) {
    using nlohmann::json;
    const std::string logOn = "log on to " + kIqn + " through " + kPortal + " (iface default)";
    const std::string startup = " on " + kIqn + " at " + kPortal;
    const json session = json::parse(run({"--json", "status"}).out, nullptr, false)["sessions"][0];
    const json map = json::parse(run({"--json", "status"}).out, nullptr, false)["stacked"][0];
    auto device = [](const char* path, const char* kind, json hctl, json lun, json before, json after) {
        return json{{"device", path},
                    {"kind", kind},
                    {"hctl", std::move(hctl)},
                    {"lun", std::move(lun)},
                    {"size_before", std::move(before)},
                    {"size_after", std::move(after)}};
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        json expected;
    };
    const std::vector<Row> rows = {
        {"attach: the records logged on through, with node.startup",
         {"attach", kPortal, kIqn, "--startup", "manual"},
         {},
         {{"ok", true},
          {"command", "attach"},
          {"devices", {"/dev/mapper/mpatha"}},
          {"sessions", {session}},
          {"maps", {map}},
          {"records", {{{"target", kIqn}, {"portal", "192.0.2.10:3260"}, {"tpgt", 1}, {"startup", "manual"}}}},
          {"changed", true},
          {"actions", {logOn, "set node.startup manual" + startup}}}},
        {"a repeated attach",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}, {"KXFAKE_NOTE", "already attached"}},
         {{"ok", true},
          {"command", "attach"},
          {"devices", {"/dev/mapper/mpatha"}},
          {"sessions", {session}},
          {"maps", {map}},
          {"records", {{{"target", kIqn}, {"portal", "192.0.2.10:3260"}, {"tpgt", 1}, {"startup", "automatic"}}}},
          {"changed", false},
          {"actions", json::array()},
          {"notes", {"already attached"}}}},
        {"detach --check",
         {"detach", kPortal, kIqn, "--check"},
         {},
         {{"ok", true},
          {"command", "detach"},
          {"removed", json::array()},
          {"uses", json::array()},
          {"left", json::array()},
          {"changed", true},
          {"actions", {"log off session 3", "set node.startup manual" + startup}},
          {"check", true}}},
        {"detach of a target that is not attached",
         {"detach", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}},
         {{"ok", true},
          {"command", "detach"},
          {"removed", json::array()},
          {"uses", json::array()},
          {"left", json::array()},
          {"changed", false},
          {"actions", json::array()}}},
        {"rescan: null where a device was not there",
         {"rescan", kPortal, kIqn},
         {},
         {{"ok", true},
          {"command", "rescan"},
          {"devices",
           {device("/dev/sdb", "disk", "5:0:0:1", 1, 16 << 20, 32 << 20),
            device("/dev/sdc", "disk", "5:0:0:2", 2, nullptr, 8 << 20),
            device("/dev/mapper/mpatha", "multipath", nullptr, nullptr, 16 << 20, 32 << 20)}},
          {"changed", true},
          {"actions", {"rescan session 3", "resize map mpatha"}},
          {"notes", {"file systems are not grown: grow them with their own tool"}}}},
        {"rescan that finds nothing new",
         {"rescan", kPortal, kIqn},
         {{"KXFAKE_CHANGED", "0"}},
         {{"ok", true},
          {"command", "rescan"},
          {"devices",
           {device("/dev/sdb", "disk", "5:0:0:1", 1, 16 << 20, 16 << 20),
            device("/dev/mapper/mpatha", "multipath", nullptr, nullptr, 16 << 20, 16 << 20)}},
          {"changed", false},
          {"actions", json::array()},
          {"notes", {"file systems are not grown: grow them with their own tool"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectJson(row.args, row.env, 0, row.expected);
    }
}

TEST_F(KxiscsiProgram, VolumeUsageErrorsAndAnOlderPlugin) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool withPlugin = true;
    };
    const std::vector<Row> rows = {
        {"a wait past an hour", {"attach", kPortal, kIqn, "--wait", "3601"}, 2, "--wait"},
        {"a wait that is no number", {"attach", kPortal, kIqn, "--wait", "soon"}, 2, "--wait"},
        // Regression: CLI11 read hexadecimal, octal and blanks, so 0x10 waited 16 s and ' 5' 5 s.
        {"a hexadecimal wait",
         {"attach", kPortal, kIqn, "--wait", "0x10"},
         2,
         "kxiscsi: --wait: \"0x10\" is not a number of seconds in plain decimal digits\n"},
        {"a hexadecimal wait after =", {"detach", kPortal, kIqn, "--wait=0x10"}, 2, "\"0x10\" is not a number"},
        {"a wait with a blank before it", {"attach", kPortal, kIqn, "--wait", " 5"}, 2, "\" 5\" is not a number"},
        {"a wait with a blank after it", {"attach", kPortal, kIqn, "--wait", "5 "}, 2, "\"5 \" is not a number"},
        {"a wait with a sign", {"attach", kPortal, kIqn, "--wait", "+5"}, 2, "\"+5\" is not a number"},
        {"a negative wait", {"detach", kPortal, kIqn, "--wait", "-1"}, 2, "--wait"},
        {"a wait in exponent form", {"attach", kPortal, kIqn, "--wait", "1e1"}, 2, "\"1e1\" is not a number"},
        {"an empty wait", {"attach", kPortal, kIqn, "--wait", ""}, 2, "\"\" is not a number"},
        {"a wait past any number",
         {"attach", kPortal, kIqn, "--wait", "99999999999"},
         2,
         "kxiscsi: --wait: \"99999999999\" is too large for a number of seconds\n"},
        {"a wait past an hour after leading zeros", {"attach", kPortal, kIqn, "--wait", "0003601"}, 2, "--wait"},
        {"a replacement timeout of 0: none is none given",
         {"attach", kPortal, kIqn, "--replacement-timeout", "0"},
         2,
         "--replacement-timeout"},
        {"a replacement timeout past a week",
         {"attach", kPortal, kIqn, "--replacement-timeout", "604801"},
         2,
         "--replacement-timeout"},
        {"a hexadecimal replacement timeout",
         {"attach", kPortal, kIqn, "--replacement-timeout", "0x10"},
         2,
         "\"0x10\" is not a number of seconds"},
        {"the replacement timeout is attach's",
         {"detach", kPortal, kIqn, "--replacement-timeout", "30"},
         2,
         "--replacement-timeout"},
        {"--boot-volume is no attach's", {"attach", kPortal, kIqn, "--boot-volume"}, 2, "--boot-volume"},
        {"CHAP belongs to attach, not detach", {"detach", kPortal, kIqn, "--chap-user", "u"}, 2, "--chap-user"},
        {"--delete belongs to detach", {"attach", kPortal, kIqn, "--delete"}, 2, "--delete"},
        {"attach with a CHAP user and no password source",
         {"attach", kPortal, kIqn, "--chap-user", "u"},
         2,
         "--chap-user needs exactly one"},
        {"detach without its target", {"detach", kPortal}, 2, "IQN"},
        {"status of two targets", {"status", kIqn, kIqn}, 2, kIqn},
        {"rescan without its target", {"rescan", kPortal}, 2, "IQN"},
        {"a rescan wait past an hour", {"rescan", kPortal, kIqn, "--wait", "3601"}, 2, "--wait"},
        {"--delete belongs to detach, not rescan", {"rescan", kPortal, kIqn, "--delete"}, 2, "--delete"},
        {"rescan goes through the sessions there, not through an iface",
         {"rescan", kPortal, kIqn, "--iface", "eth1-a"},
         2,
         "--iface"},
        {"ifaces takes no operand", {"ifaces", "eth1-a"}, 2, "eth1-a"},
        {"an older plug-in",
         {"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "attach", kPortal, kIqn},
         3,
         "has no KxAttachVolume",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args, {}, "", KXISCSI_BIN, row.withPlugin);
        EXPECT_EQ(result.status, row.status);
        EXPECT_THAT(result.err, HasSubstr(row.err));
        EXPECT_EQ(operationCalls(), "");
    }
    // An older plug-in still answers `target`, without "portals".
    Result target = run({"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "--json", "target", m_disk},
                        {{"KXFAKE_PORTAL", "192.0.2.10"}, {"KXFAKE_IQN", kIqn}}, "", KXISCSI_BIN, false);
    EXPECT_EQ(target.status, 0);
    EXPECT_FALSE(nlohmann::json::parse(target.out, nullptr, false).contains("portals"));
}

}  // namespace
}  // namespace programtest
