// kxiscsi's side of the host (tools/kxiscsi/KxCliHost.cpp): the CHAP password, the log threshold
// and the log file, the configuration file and what it sets, the plug-in found beside the program.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

// Each CHAP password (of CHAP, mutual CHAP, discovery CHAP) comes from the first line of a file or
// of stdin; it reaches the plug-in exactly and shows up nowhere else, not on stdout, stderr, in
// the log or in JSON, whether the call works or fails, at any verbosity.
TEST_F(KxiscsiProgram, ChapPassword) {
    writeFile(path("other"), "0ther-pw\n", 0600);
    struct Account {
        const char* name;
        std::string plugin;
        std::vector<std::string> args;  // the command, and the options the account needs besides its password
        const char* fileOption;
        const char* stdinOption;
        const char* what;                                  // as the refusals name it
        std::string (*call)(const std::string& password);  // what the plug-in receives
    };
    const std::vector<Account> accounts = {
        {"CHAP, through a plug-in of 1.1",
         FAKE_PLUGIN_11,
         {"login", kPortal, kIqn, "--chap-user", "user one"},
         "--chap-password-file",
         "--chap-password-stdin",
         "CHAP password",
         [](const std::string& pw) {
             return "LogOnToiSCSITargetUsingCHAP [" + kPortal + "] [" + kIqn + "] [user one] [" + pw + "]\n";
         }},
        {"CHAP",
         FAKE_PLUGIN,
         {"login", kPortal, kIqn, "--chap-user", "user one"},
         "--chap-password-file",
         "--chap-password-stdin",
         "CHAP password",
         [](const std::string& pw) {
             return "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] chap [user one] [" + pw + "]\n";
         }},
        {"mutual CHAP",
         FAKE_PLUGIN,
         {"login", kPortal, kIqn, "--chap-user", "user one", "--chap-password-file", path("other"), "--chap-user-in",
          "target one"},
         "--chap-password-in-file",
         "--chap-password-in-stdin",
         "mutual CHAP password",
         [](const std::string& pw) {
             return "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] chap [user one] [0ther-pw] chap_in [target one] [" +
                    pw + "]\n";
         }},
        {"discovery CHAP",
         FAKE_PLUGIN,
         {"discover", kPortal, "--discovery-chap-user", "seeker"},
         "--discovery-chap-password-file",
         "--discovery-chap-password-stdin",
         "discovery CHAP password",
         [](const std::string& pw) {
             return "KxDiscoverTargets [" + kPortal + "] discovery_chap [seeker] [" + pw + "]\n";
         }},
        {"discovery CHAP of an attach",
         FAKE_PLUGIN,
         {"attach", kPortal, kIqn, "--discovery-chap-user", "seeker"},
         "--discovery-chap-password-file",
         "--discovery-chap-password-stdin",
         "discovery CHAP password",
         [](const std::string& pw) {
             return "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "] discovery_chap [seeker] [" + pw + "]\n";
         }},
    };
    struct Row {
        const char* name;
        std::string text;
        std::string password;  // empty: refused, status 2
    };
    const std::vector<Row> rows = {
        {"newline", "S3cret-pw\n", "S3cret-pw"},
        {"CRLF", "S3cret-pw\r\n", "S3cret-pw"},
        {"no line end", "S3cret-pw", "S3cret-pw"},
        {"only the first line", "S3cret-pw\nsecond line\n", "S3cret-pw"},
        {"blanks and quotes kept", " pa ss\"'w;$(d)\n", " pa ss\"'w;$(d)"},
        {"empty first line", "\nS3cret-pw\n", ""},
        {"NUL byte", std::string("S3cr\0et-pw\n", 11), ""},
        {"longer than 1023 bytes", std::string(1024, 'S') + "\n", ""},
        {"1023 bytes", std::string(1023, 'S') + "\n", std::string(1023, 'S')},
    };
    const std::string log = path("log");
    for (const Account& account : accounts) {
        m_plugin = account.plugin;
        for (const Row& row : rows) {
            for (bool fromStdin : {false, true}) {
                for (const char* result : {"1", "0"}) {
                    SCOPED_TRACE(std::string(account.name) + ", " + row.name + (fromStdin ? ", stdin" : ", file") +
                                 ", result " + result);
                    writeFile(path("password"), row.text, 0600);
                    std::remove(log.c_str());
                    // The text from a file, JSON from stdin: each way, both outcomes.
                    std::vector<std::string> args{"-vv", "--log-file", log};
                    if (fromStdin) args.push_back("--json");
                    args.insert(args.end(), account.args.begin(), account.args.end());
                    if (fromStdin)
                        args.push_back(account.stdinOption);
                    else
                        args.insert(args.end(), {account.fileOption, path("password")});
                    Result r = run(args, {{"KXFAKE_RESULT", result}}, fromStdin ? row.text : "");
                    if (row.password.empty()) {
                        EXPECT_EQ(r.status, 2);
                        EXPECT_EQ(operationCalls(), "");
                        EXPECT_THAT(r.err, HasSubstr(account.what));
                    } else {
                        EXPECT_EQ(r.status, std::string(result) == "1" ? 0 : 1) << r.err;
                        EXPECT_EQ(operationCalls(), account.call(row.password));
                    }
                    for (const std::string& sentinel : {row.text.substr(0, 6), std::string("0ther-pw")}) {
                        EXPECT_THAT(r.out, Not(HasSubstr(sentinel)));
                        EXPECT_THAT(r.err, Not(HasSubstr(sentinel)));
                        EXPECT_THAT(readFile(log), Not(HasSubstr(sentinel)));
                    }
                }
            }
        }
    }
}

// Levels -1, 0 and 2 of the plug-in's own log lines (kxiscsi and the plug-in share one log). By
// default stderr holds the failure lines back unless the run fails; the log file keeps every line
// the threshold lets through, as the record.
TEST_F(KxiscsiProgram, LogThresholdAndLogFile) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        Env env;
        std::vector<std::string> shown;   // on stderr, and in the log file
        std::vector<std::string> filed;   // only in the log file
        std::vector<std::string> hidden;  // nowhere
    };
    // A failure that no exit status explains: the failure lines are all there is to say why.
    const Env failing = {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}};
    const std::vector<Row> rows = {
        {"default, a success: stderr stays quiet",
         {},
         {},
         {},
         {"fake failure line"},
         {"fake progress line", "fake parser text"}},
        {"default, a failure: failure lines only",
         {},
         failing,
         {"fake failure line"},
         {},
         {"fake progress line", "fake parser text"}},
        {"-v adds progress", {"-v"}, {}, {"fake failure line", "fake progress line"}, {}, {"fake parser text"}},
        {"-vv adds parser text", {"-vv"}, {}, {"fake failure line", "fake progress line", "fake parser text"}, {}, {}},
        {"-v -v is -vv", {"-v", "-v"}, {}, {"fake parser text"}, {}, {}},
        {"--verbose", {"--verbose"}, {}, {"fake progress line"}, {}, {"fake parser text"}},
    };
    const std::string log = path("log");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"discover", kPortal});
        Result onStderr = run(args, row.env);
        std::remove(log.c_str());
        args.insert(args.begin(), {"--log-file", log});
        Result toFile = run(args, row.env);
        std::string logText = readFile(log);
        for (const std::string& line : row.shown) {
            EXPECT_THAT(onStderr.err, HasSubstr(line));
            EXPECT_THAT(logText, HasSubstr(line));
            EXPECT_THAT(toFile.err, Not(HasSubstr(line)));
        }
        for (const std::string& line : row.filed) {
            EXPECT_THAT(onStderr.err, Not(HasSubstr(line)));
            EXPECT_THAT(logText, HasSubstr(line));
        }
        for (const std::string& line : row.hidden) {
            EXPECT_THAT(onStderr.err, Not(HasSubstr(line)));
            EXPECT_THAT(logText, Not(HasSubstr(line)));
        }
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The runner's host-wide timeout comes from [kxiscsi] command_timeout of the configuration file:
// 180 s unless it says otherwise, "off" (or 0) for none; anything else is refused.
TEST_F(KxiscsiProgram, CommandTimeoutFromConfiguration) {
    struct Row {
        const char* name;
        std::string config;  // empty: no file
        bool viaEnvironment;
        int status;
        std::string instanceLine;  // empty: the plug-in must not be loaded
        std::string err;
    };
    const std::vector<Row> rows = {
        {"no configuration: the built-in bound", "", false, 0, "GetInstance timeout=180", ""},
        {"--config", "[kxiscsi]\ncommand_timeout = 7\n", false, 0, "GetInstance timeout=7", ""},
        {"$KXISCSI_CONFIG", "[kxiscsi]\ncommand_timeout = 9\n", true, 0, "GetInstance timeout=9", ""},
        {"off", "[kxiscsi]\ncommand_timeout = off\n", false, 0, "GetInstance timeout=0", ""},
        {"zero is off too", "[kxiscsi]\ncommand_timeout = 0\n", false, 0, "GetInstance timeout=0", ""},
        {"another section", "[other]\ncommand_timeout = 7\n", false, 0, "GetInstance timeout=180", ""},
        // Regression: a value that was no number left the run without its bound, silently.
        {"a negative number is refused", "[kxiscsi]\ncommand_timeout = -3\n", false, 2, "",
         "[kxiscsi] command_timeout = \"-3\" is neither a number of seconds nor off"},
        {"not a number is refused", "[kxiscsi]\ncommand_timeout = soon\n", false, 2, "",
         "[kxiscsi] command_timeout = \"soon\" is neither a number of seconds nor off"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"discover", kPortal};
        Env env;
        if (!row.config.empty()) {
            writeFile(path("kxiscsi.conf"), row.config);
            if (row.viaEnvironment)
                env.emplace_back("KXISCSI_CONFIG", path("kxiscsi.conf"));
            else
                args.insert(args.begin(), {"--config", path("kxiscsi.conf")});
        }
        Result result = run(args, env);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(readFile(m_calls).substr(0, readFile(m_calls).find('\n')), row.instanceLine);
        EXPECT_THAT(result.err, HasSubstr(row.err));
    }
}

// The runner's bound on a tool's output comes from [kxiscsi] max_output_mib: 512 MiB unless the
// file says otherwise, "off" for none; anything but a whole number of MiB above 0 is refused.
TEST_F(KxiscsiProgram, OutputBoundFromConfiguration) {
    struct Row {
        const char* name;
        std::string value;  // empty: no such key
        int status;
        std::string bound;  // what the plug-in found set; empty: it must not be loaded
    };
    const std::vector<Row> rows = {
        {"no key: the built-in bound", "", 0, "512"},
        {"a number of MiB", "64", 0, "64"},
        {"off", "off", 0, "0"},
        {"0 is refused, not taken for off", "0", 2, ""},
        {"a negative number is refused", "-1", 2, ""},
        {"hexadecimal is refused", "0x10", 2, ""},
        {"a unit is refused", "64M", 2, ""},
        {"not a number is refused", "lots", 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path("kxiscsi.conf"),
                  row.value.empty() ? "[kxiscsi]\n" : "[kxiscsi]\nmax_output_mib = " + row.value + "\n");
        Result result = run({"--config", path("kxiscsi.conf"), "discover", kPortal});
        EXPECT_EQ(result.status, row.status) << result.err;
        if (row.bound.empty()) {
            EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: " + path("kxiscsi.conf") +
                                              ": [kxiscsi] max_output_mib = \"" + row.value +
                                              "\" is neither a whole number of MiB above 0 nor off\n"));
            EXPECT_FALSE(pluginLoaded());
        } else {
            EXPECT_THAT(readFile(m_calls), HasSubstr("GetInstance max_output_mib=" + row.bound + "\n"));
        }
    }
    // A tool that prints past the bound fails its step.
    writeFile(path("kxiscsi.conf"), "[kxiscsi]\nmax_output_mib = 1\n");
    const std::string helper = KXHOST_HELPER;
    Result result = run({"--config", path("kxiscsi.conf"), "discover", kPortal},
                        {{"KXFAKE_RUNS", helper + " out 256\n" + helper + " exit 0"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(operationCalls(), "KxDiscoverTargets [" + kPortal + "]\nrun 143\n");
}

// [kxiscsi] replacement_timeout is attach's when its command line gives none, and no other
// command's; anything but a number of seconds from 1 to 604800 is refused before the plug-in loads.
TEST_F(KxiscsiProgram, TheReplacementTimeoutFromConfiguration) {
    const std::string attach = "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "]";
    struct Row {
        const char* name;
        std::string value;  // empty: no such key
        std::vector<std::string> args;
        int status;
        std::string call;  // the call line; empty: the plug-in must not be loaded
    };
    const std::vector<Row> rows = {
        {"no key, no option", "", {"attach", kPortal, kIqn}, 0, attach + "\n"},
        {"the key", "86400", {"attach", kPortal, kIqn}, 0, attach + " replacement_timeout=86400\n"},
        {"the option over the key",
         "86400",
         {"attach", kPortal, kIqn, "--replacement-timeout", "30"},
         0,
         attach + " replacement_timeout=30\n"},
        {"the key is no detach's",
         "86400",
         {"detach", kPortal, kIqn},
         0,
         "KxDetachVolumeEx [" + kPortal + "] [" + kIqn + "]\n"},
        {"0 is refused", "0", {"attach", kPortal, kIqn}, 2, ""},
        {"past a week is refused", "604801", {"attach", kPortal, kIqn}, 2, ""},
        {"a unit is refused", "30s", {"discover", kPortal}, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path("kxiscsi.conf"),
                  row.value.empty() ? "[kxiscsi]\n" : "[kxiscsi]\nreplacement_timeout = " + row.value + "\n");
        std::vector<std::string> args = {"--config", path("kxiscsi.conf")};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result result = run(args);
        EXPECT_EQ(result.status, row.status) << result.err;
        if (row.call.empty()) {
            EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: " + path("kxiscsi.conf") +
                                              ": [kxiscsi] replacement_timeout = \"" + row.value +
                                              "\" is no number of seconds from 1 to 604800\n"));
            EXPECT_FALSE(pluginLoaded());
        } else {
            EXPECT_EQ(operationCalls(), row.call);
        }
    }
}

// Regression: a misspelt key (command_timout = 60) and a key outside its section were ignored
// without a word, and the run went on without the setting. Each is a warning naming the file,
// the line and the key; the run goes on, with the built-in value.
TEST_F(KxiscsiProgram, AConfigurationKeyThatNothingReadsIsWarnedOf) {
    const std::string file = path("kxiscsi.conf");
    const std::string warning = "kxiscsi: warning: " + file + ": line ";
    struct Row {
        const char* name;
        std::string config;
        std::string err;  // all of stderr
    };
    const std::vector<Row> rows = {
        {"a misspelt key", "[kxiscsi]\ncommand_timout = 60\n",
         warning + "2: [kxiscsi] command_timout: no such key is read in [kxiscsi] (did you mean command_timeout?); it "
                   "is ignored\n"},
        {"a key above every section", "command_timeout = 60\n[kxiscsi]\n",
         warning + "1: command_timeout is outside any section: it is read under [kxiscsi] only; it is ignored\n"},
        {"a misspelt key above every section", "comand_timeout = 60\n",
         warning +
             "1: comand_timeout is outside any section (did you mean [kxiscsi] command_timeout?); it is ignored\n"},
        {"a key in another key's section", "[kxiscsi]\nnRetryCounter = 3\n",
         warning + "2: [kxiscsi] nRetryCounter is not in its section: it is read under [~HostModule] only; it is "
                   "ignored\n"},
        {"a misspelt section", "[kxsicsi]\nmax_output_mib = 64\n",
         warning +
             "2: [kxsicsi] max_output_mib is not in its section: it is read under [kxiscsi] only; it is ignored\n"},
        {"a key of no section that is read", "[other]\nkey = 1\n",
         warning + "2: [other] key: no section [other] is read; it is ignored\n"},
        {"comments, blank lines and indentation count as lines",
         "# timeouts\n\n[~HostModule]\n  nRetryCount = 3\n[HostModule]\nVolumeKy = \"Volume: \"\n",
         warning +
             "4: [~HostModule] nRetryCount: no such key is read in [~HostModule] (did you mean nRetryCounter?); "
             "it is ignored\n" +
             warning +
             "6: [HostModule] VolumeKy: no such key is read in [HostModule] (did you mean VolumeKey?); it "
             "is ignored\n"},
        {"every key that is read: no warning",
         "[kxiscsi]\ncommand_timeout = 180\nmax_output_mib = 512\n[~HostModule]\nnRetryCounter = 5\n[HostModule]\n"
         "VolumeKey = \"Volume: \"\nTargetIQNKey = \"Target name: \"\nMPIODeviceKey = \"Device to mount: \"\n",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(file, row.config, 0600);
        Result result = run({"--config", file, "discover", kPortal});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, row.err);
        EXPECT_THAT(readFile(m_calls), HasSubstr("GetInstance timeout=180\n"));
    }
    // The example configuration, its keys set, is read without a warning.
    std::string example = readFile(std::string(KXISCSI_SOURCE_DIR) + "/packaging/kxiscsi.conf.example");
    ASSERT_FALSE(example.empty());
    for (std::size_t at = example.find("\n#"); at != std::string::npos; at = example.find("\n#", at + 1)) {
        const std::size_t end = example.find('\n', at + 1);
        // "#command_timeout = 180": a key; "# One ..." is a comment.
        if (example[at + 2] != ' ' && example.substr(at + 2, end - at - 2).find(" = ") != std::string::npos)
            example.erase(at + 1, 1);
    }
    writeFile(file, example, 0600);
    Result result = run({"--config", file, "discover", kPortal});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// A CHAP password file that its group or every user may read is no secret: the run goes on with
// a warning.
TEST_F(KxiscsiProgram, APasswordFileOthersMayReadIsWarnedOf) {
    const std::string file = path("chap.pw");
    struct Row {
        const char* name;
        mode_t mode;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"mode 0644", 0644,
         "kxiscsi: warning: the CHAP password file " + file + " can be read by every user (mode 0644): chmod 600 it\n"},
        {"mode 0640", 0640,
         "kxiscsi: warning: the CHAP password file " + file + " can be read by its group (mode 0640): chmod 600 it\n"},
        {"mode 0604", 0604, "can be read by every user (mode 0604)"},
        {"mode 0600", 0600, ""},
        {"mode 0400", 0400, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(file, "pw-in-file\n", row.mode);
        Result result = run({"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", file});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(operationCalls(), "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] chap [u] [pw-in-file]\n");
        if (row.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_THAT(result.err, HasSubstr(row.err));
        EXPECT_THAT(result.err, Not(HasSubstr("pw-in-file")));
    }
    // A pipe handed over as /dev/fd/N (as the Ansible modules hand a password over) is the
    // caller's own: no warning.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "pw-in-pipe\n", 11), 11);
    close(fds[1]);
    const std::string fdPath = "/dev/fd/" + std::to_string(fds[0]);
    Result piped = run({"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", fdPath});
    close(fds[0]);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(operationCalls(), "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] chap [u] [pw-in-pipe]\n");
    EXPECT_EQ(piped.err, "");
}

// Regression: "this system is not supported" did not say what kxiscsi had read the system to
// be. It names the ID and VERSION_ID of os-release as they are written (the plug-in's own log line
// keeps its fixed text).
TEST_F(KxiscsiProgram, AnUnsupportedSystemIsNamedAsItWasRead) {
    const std::string refused = "kxiscsi: this system is not supported (Red Hat family Linux 5 or later required): ";
    struct Row {
        const char* name;
        std::string osRelease;
        std::string said;
    };
    const std::vector<Row> rows = {
        {"Debian", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n",
         "/etc/os-release says ID=debian, VERSION_ID=\"12\"\n"},
        {"a release too old", "NAME=x\nVERSION_ID=\"4.9\"\nID=\"rhel\"\n",
         "/etc/os-release says ID=\"rhel\", VERSION_ID=\"4.9\"\n"},
        {"no VERSION_ID", "ID=alpine\n", "/etc/os-release says ID=alpine\n"},
        {"a control character is spelled out", "ID=x\x1b[2J\n", "/etc/os-release says ID=x\\x1b[2J\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path("os-release"), row.osRelease);
        const std::string fake = path("os-release");
        Result r = finish(start({"status"}, {{"KXFAKE_REFUSE", "1"}}, "", KXISCSI_BIN, true, [fake] {
            return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(fake.c_str(), "/etc/os-release", nullptr, MS_BIND, nullptr) == 0;
        }));
        if (r.status == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, refused + row.said);
    }
}

// Regression: /dev/zero as the configuration was read until memory ran out, a FIFO blocked for
// good, and a file that could not be parsed gave "no values are used" while the run went on
// without the settings it meant. kxiscsi refuses to run, naming the file and the line.
TEST_F(KxiscsiProgram, ConfigurationThatGivesNoValuesIsRefused) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("conf.d").c_str(), 0755), 0);
    writeFile(path("bad.conf"), "[kxiscsi]\ncommand_timeout = 7\nthis is not ini\n");
    writeFile(path("long.conf"), "[kxiscsi]\nkey = " + std::string(300, 'x') + "\n");
    writeFile(path("nul.conf"), std::string("[kxiscsi]\nkey = a\0b\n", 20));
    writeFile(path("big.conf"), std::string((1 << 20) + 1, ';'));
    struct Row {
        const char* name;
        std::string file;
        bool viaEnvironment;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"--config /dev/zero", "/dev/zero", false, "Configuration file /dev/zero is not a regular file"},
        {"$KXISCSI_CONFIG=/dev/zero", "/dev/zero", true, "Configuration file /dev/zero is not a regular file"},
        {"a FIFO", path("fifo"), false, "Configuration file " + path("fifo") + " is not a regular file"},
        {"a directory named by the environment", path("conf.d"), true,
         "Configuration file " + path("conf.d") + " is not a regular file"},
        {"a line that is no INI", path("bad.conf"), false,
         "Configuration file " + path("bad.conf") + ": line 3 is not a section, a key = value or a comment"},
        {"a line past the store's limit", path("long.conf"), true,
         "Configuration file " + path("long.conf") + ": line 2 is longer than 198 characters"},
        {"a NUL byte", path("nul.conf"), false, "Configuration file " + path("nul.conf") + ": line 2 holds a NUL byte"},
        {"more than 1 MiB", path("big.conf"), false,
         "Configuration file " + path("big.conf") + " is larger than 1 MiB"},
        {"a missing file named by the environment", path("missing.conf"), true,
         "the configuration file " + path("missing.conf") + " does not exist"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = discoverWithConfig(row.file, row.viaEnvironment);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: " + row.why + "\n"));
        EXPECT_FALSE(pluginLoaded());
    }
}

// A configuration file that another user could write or replace is refused (exit 2) before
// anything runs, wherever its name comes from: its command_timeout = off would leave every tool
// run unbounded.
TEST_F(KxiscsiProgram, ConfigurationThatAnotherUserCouldWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string text = "[kxiscsi]\ncommand_timeout = off\n";
    writeFile(path("world.conf"), text, 0666);
    writeFile(path("group.conf"), text, 0620);
    writeFile(path("theirs.conf"), text, 0644);
    ASSERT_EQ(chown(path("theirs.conf").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
    writeFile(path("open/kxiscsi.conf"), text, 0644);
    writeFile(path("mine.conf"), text, 0600);
    struct Row {
        const char* name;
        std::string file;
        bool viaEnvironment;
        std::string why;  // empty: used
    };
    const std::vector<Row> rows = {
        {"mode 0666", path("world.conf"), false, path("world.conf") + " can be written by other users"},
        {"mode 0666 named by the environment", path("world.conf"), true,
         path("world.conf") + " can be written by other users"},
        {"mode 0620", path("group.conf"), false, path("group.conf") + " can be written by other users"},
        {"another user's file", path("theirs.conf"), true,
         path("theirs.conf") + " belongs to uid 65534, neither root nor the caller"},
        {"in a directory anyone may write", path("open/kxiscsi.conf"), false,
         "the directory " + path("open") + " can be written by other users"},
        {"the caller's own file of mode 0600 is used", path("mine.conf"), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = discoverWithConfig(row.file, row.viaEnvironment);
        if (row.why.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_THAT(readFile(m_calls), HasSubstr("GetInstance timeout=0"));
            continue;
        }
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: Configuration file " + row.file +
                                          " is not used: " + row.why + "\n"));
        EXPECT_FALSE(pluginLoaded());
    }
}

// What another local user could point kxiscsi's log at is refused (exit 2) before anything runs.
TEST_F(KxiscsiProgram, LogFileThatAnotherUserCouldPointAtIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const uid_t stranger = 4321;
    ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("dir-link").c_str()), 0);
    ASSERT_EQ(lchown(path("dir-link").c_str(), stranger, stranger), 0);
    writeFile(path("theirs.log"), "theirs\n", 0600);
    ASSERT_EQ(chown(path("theirs.log").c_str(), stranger, stranger), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
    struct Row {
        const char* name;
        std::string file;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"through a link another user owns", path("dir-link/kxiscsi"),
         "the symbolic link " + path("dir-link") + " belongs to uid 4321"},
        {"another user's file", path("theirs.log"), path("theirs.log") + " belongs to uid 4321, not to the caller"},
        {"a FIFO, which blocked for good", path("fifo"), path("fifo") + " is not a regular file"},
        {"/dev/full, which lost every record", "/dev/full", "/dev/full is not a regular file"},
        {"through a directory others may write", path("open/log"),
         "the directory " + path("open") + " can be written by other users"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run({"--log-file", row.file, "discover", kPortal});
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: cannot open the log file " + row.file + ": " + row.why));
        EXPECT_FALSE(pluginLoaded());
    }
    EXPECT_EQ(readFile(path("theirs.log")), "theirs\n");
    EXPECT_NE(access(path("target/kxiscsi").c_str(), F_OK), 0);
}

// Regression: on a full file system every record was lost with exit status 0. The loss is told
// once on stderr, and the run fails although the operation worked.
TEST_F(KxiscsiProgram, ALogThatCannotBeWrittenFailsTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    const std::string full = path("full");
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    auto fullFileSystem = [full] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
            return false;
        const int filler = open((full + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {}
        close(filler);
        return true;
    };
    Result result = finish(
        start({"-v", "--log-file", full + "/log", "discover", kPortal}, {}, "", KXISCSI_BIN, true, fullFileSystem));
    if (result.status == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(operationCalls(), "KxDiscoverTargets [" + kPortal + "]\n");
    const std::string told =
        "Cannot write the log file " + full + "/log: No space left on device; its later records are lost";
    EXPECT_THAT(result.err, HasSubstr(told));
    EXPECT_EQ(result.err.find(told), result.err.rfind(told)) << "told more than once:\n" << result.err;
}

// Without --plugin, the plug-in installed beside the program is used: <bin>/../lib, found
// through the program's real location (a symbolic link to it elsewhere does not matter).
TEST_F(KxiscsiProgram, FindsThePluginBesideTheProgram) {
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    // An install tree in miniature: the program finds libKxPlatform and the plug-in in ../lib.
    std::string copy = "cp '" KXISCSI_BIN "' '" + path("bin/kxiscsi") + "' && cp '" FAKE_PLUGIN "' '" +
                       path("lib/libKxISCSI.so.1") + "' && cp '" PLATFORM_LIB "' '" + path("lib/libKxPlatform.so.1") +
                       "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ASSERT_EQ(symlink(path("bin/kxiscsi").c_str(), path("elsewhere/kxiscsi").c_str()), 0);
    for (const std::string& program : {path("bin/kxiscsi"), path("elsewhere/kxiscsi")}) {
        SCOPED_TRACE(program);
        Result result = run({"discover", kPortal}, {}, "", program, false);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(operationCalls(), "KxDiscoverTargets [" + kPortal + "]\n");
    }
}

}  // namespace
}  // namespace programtest
