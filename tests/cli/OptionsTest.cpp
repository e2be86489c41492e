// kxiscsi's command line (tools/kxiscsi/KxCliOptions.cpp): usage errors and where they point, the
// help of the program and of its commands, the version.
#include <algorithm>
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

// Bad command lines and unusable plug-ins: status 2 before the plug-in is loaded, status 3 with
// the reason on stderr; no operation runs in either case.
TEST_F(KxiscsiProgram, UsageErrorsAndUnusablePlugins) {
    writeFile(path("password"), "secret\n");
    writeFile(path("not-a-library.so"), "this is text\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        std::string err;
        bool withPlugin = true;
    };
    const std::string pw = path("password");
    const std::vector<Row> rows = {
        {"no command", {}, {}, 2, "no command given"},
        {"unknown command", {"frobnicate"}, {}, 2, "frobnicate"},
        {"missing operand", {"login", kPortal}, {}, 2, "IQN"},
        {"extra operand", {"discover", kPortal, "extra"}, {}, 2, "extra"},
        {"unknown option", {"--colour", "discover", kPortal}, {}, 2, "--colour"},
        // Regression: --verbose=0x10 was taken for 16 times -v.
        {"a hexadecimal count of -v",
         {"--verbose=0x10", "discover", kPortal},
         {},
         2,
         "kxiscsi: --verbose: \"0x10\" is not a number of -v in plain decimal digits\n"},
        {"a negative count of -v", {"--verbose=-1", "discover", kPortal}, {}, 2, "\"-1\" is not a number of -v"},
        {"no password option on the command line",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password", "secret"},
         {},
         2,
         "--chap-password"},
        {"--config of a missing file", {"--config", path("missing.conf"), "discover", kPortal}, {}, 2, "missing.conf"},
        {"chap user without a password source", {"login", kPortal, kIqn, "--chap-user", "u"}, {}, 2, "--chap-user"},
        {"password file without chap user", {"login", kPortal, kIqn, "--chap-password-file", pw}, {}, 2, "--chap-user"},
        {"password stdin without chap user", {"login", kPortal, kIqn, "--chap-password-stdin"}, {}, 2, "--chap-user"},
        {"both password sources",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", pw, "--chap-password-stdin"},
         {},
         2,
         "exactly one"},
        {"missing password file",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", path("nope")},
         {},
         2,
         "kxiscsi: --chap-password-file: there is no such file (its name is not shown, in case it is a password)\n"},
        {"chap options belong to login", {"logout", kPortal, kIqn, "--chap-user", "u"}, {}, 2, "--chap-user"},
        // Regression: these reached iscsiadm ("discovery on portal  failed") or, for `target`, were
        // answered "no iSCSI sessions on this host".
        {"discover, an empty portal",
         {"discover", ""},
         {},
         2,
         "PORTAL \"\" is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT"},
        {"discover, text with blanks", {"discover", "not a portal"}, {}, 2, "PORTAL \"not a portal\" is not"},
        {"discover, a port above 65535", {"discover", "192.0.2.10:65536"}, {}, 2, "PORTAL \"192.0.2.10:65536\" is not"},
        {"discover, port 0", {"discover", "192.0.2.10:0"}, {}, 2, "PORTAL \"192.0.2.10:0\" is not"},
        {"discover, an unclosed bracket", {"discover", "[2001:db8::10:3260"}, {}, 2, "is not ADDRESS"},
        {"discover, a portal group tag", {"discover", kPortal + ",1"}, {}, 2, "is not ADDRESS"},
        {"target, a regular file", {"target", "/etc/passwd"}, {}, 2, "DEVICE /etc/passwd is not a block device"},
        {"target, a directory", {"target", path("dev")}, {}, 2, "DEVICE " + path("dev") + " is not a block device"},
        {"target, a bare name",
         {"target", "kxiscsi-no-such-disk"},
         {},
         2,
         "DEVICE kxiscsi-no-such-disk does not exist"},
        {"target, no such file", {"target", "/dev/nonexistent"}, {}, 2, "DEVICE /dev/nonexistent does not exist"},
        {"log file that cannot be created",
         {"--log-file", path("no-dir/log"), "discover", kPortal},
         {},
         2,
         "no-dir/log"},
        {"plug-in path that does not exist",
         {"--plugin", path("missing.so"), "discover", kPortal},
         {},
         3,
         "cannot open shared object file",
         false},
        {"plug-in that is not a library",
         {"--plugin", path("not-a-library.so"), "discover", kPortal},
         {},
         3,
         "not-a-library.so",
         false},
        {"library without GetInstance",
         {"--plugin", PLATFORM_LIB, "discover", kPortal},
         {},
         3,
         "does not export GetInstance",
         false},
        {"GetInstance refuses the system",
         {"discover", kPortal},
         {{"KXFAKE_REFUSE", "1"}},
         3,
         "kxiscsi: this system is not supported (Red Hat family Linux 5 or later required): "},
        {"plug-in without the delete member",
         {"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "delete", kPortal, kIqn},
         {},
         3,
         "DeleteiSCSIIQNFromiSCSIAdmDb",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args, row.env, "", KXISCSI_BIN, row.withPlugin);
        EXPECT_EQ(result.status, row.status);
        EXPECT_THAT(result.err, HasSubstr(row.err));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(operationCalls(), "");
        if (row.status == 2) {
            EXPECT_FALSE(pluginLoaded()) << "a usage error must stop before the plug-in";
        }
    }
}

// The options of the 1.2 functions: where each belongs, iscsiadm's iface name shape, the values
// of --startup, the CHAP accounts' pairing rules and the one password stdin can hold, all checked
// before the plug-in is loaded (status 2); what is accepted reaches the function as given.
TEST_F(KxiscsiProgram, OptionsOfTheFunctionsOf12) {
    // The rows use this one file for the logon, the mutual and the discovery account. The password
    // from stdin has another text, which shows in the recorded call which source each account was
    // given.
    writeFile(path("password"), "S3cret-pw\n", 0600);
    const std::string pw = path("password");
    // A complete and valid CHAP account. Rows about mutual CHAP build on it, so that what fails is
    // the mutual part and not the account it depends on.
    const std::vector<std::string> chap = {"--chap-user", "u", "--chap-password-file", pw};
    // Works on its own copy of args, so chap stays as it is for the next row. Calls can be nested:
    // login with its operands, and chap with "--chap-user-in", "t", give one command line of nine
    // arguments in that order.
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Starts with the quote that closes the name, so a row puts an opening quote and the name in
    // front: "../x gives the message for "../x". The rows with a tab, a line break or 65
    // characters use this part alone and so leave open how such a name is shown.
    const std::string iface = "\" is not an iface name: iscsiadm's are 1 to 64 characters";
    // The start of a recorded call, not a step as in the messages. It has no line break, because
    // the rows add their options behind it.
    const std::string logOn = "KxLogOnTarget [" + kPortal + "] [" + kIqn + "]";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        // The call is compared whole, the message just in part.
        std::string text;  // status 0: the call; status 2: what stderr says
    };
    // Limits are tested from both sides where there is one: an iface name of 64 characters passes
    // and one of 65 does not. Names are taken both as "--iface NAME" and as "--iface=NAME", and
    // their order is kept up to the function. In the row with eth1-a and a/b the first name is
    // good, so checking just the first would not be enough. The stdin rows count over all three
    // accounts: two or three passwords from stdin are refused, one with the others from files is
    // accepted.
    const std::vector<Row> rows = {
        // --iface
        {"iface names in their order",
         {"login", kPortal, kIqn, "--iface", "eth1-a", "--iface", "default"},
         0,
         logOn + " iface [eth1-a] [default]\n"},
        {"iscsiadm's own iface names, and one of 64 characters",
         {"discover", kPortal, "--iface", "bnx2i.00:0e:1e:52:3b:f8", "--iface=qla4xxx.00:0e:1e:04:93:92.ipv6.0",
          "--iface", std::string(64, 'i')},
         0,
         "KxDiscoverTargets [" + kPortal + "] iface [bnx2i.00:0e:1e:52:3b:f8] [qla4xxx.00:0e:1e:04:93:92.ipv6.0] [" +
             std::string(64, 'i') + "]\n"},
        {"an empty iface name", {"login", kPortal, kIqn, "--iface", ""}, 2, "kxiscsi: --iface: \"" + iface},
        {"an iface name of 65 characters", {"attach", kPortal, kIqn, "--iface", std::string(65, 'i')}, 2, iface},
        {"an iface name with a slash", {"discover", kPortal, "--iface", "../x"}, 2, "\"../x" + iface},
        {"an iface name with a blank", {"logout", kPortal, kIqn, "--iface", "eth 1"}, 2, "\"eth 1" + iface},
        {"an iface name with a line break", {"delete", kPortal, kIqn, "--iface", "eth1\nx"}, 2, iface},
        {"an iface name with a tab", {"detach", kPortal, kIqn, "--iface", "eth1\t"}, 2, iface},
        {"an iface named ..", {"login", kPortal, kIqn, "--iface", ".."}, 2, "\".." + iface},
        {"an iface named .", {"login", kPortal, kIqn, "--iface", "."}, 2, "\"." + iface},
        {"every iface name is checked",
         {"login", kPortal, kIqn, "--iface", "eth1-a", "--iface", "a/b"},
         2,
         "\"a/b" + iface},
        {"--iface takes one name each time", {"login", kPortal, kIqn, "--iface", "eth1-a", "eth2-b"}, 2, "eth2-b"},
        {"--iface belongs to the node commands", {"status", "--iface", "eth1-a"}, 2, "--iface"},
        // --startup
        {"--startup manual on attach",
         {"attach", kPortal, kIqn, "--startup", "manual"},
         0,
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "] startup=manual\n"},
        {"--startup keep on detach",
         {"detach", kPortal, kIqn, "--startup=keep"},
         0,
         "KxDetachVolumeEx [" + kPortal + "] [" + kIqn + "] startup=keep\n"},
        {"--startup automatic on detach",
         {"detach", kPortal, kIqn, "--startup", "automatic"},
         0,
         "KxDetachVolumeEx [" + kPortal + "] [" + kIqn + "] startup=automatic\n"},
        {"--startup of iscsiadm's onboot",
         {"attach", kPortal, kIqn, "--startup", "onboot"},
         2,
         "kxiscsi: --startup: \"onboot\" is none of automatic, manual and keep\n"},
        {"--startup in capitals", {"attach", kPortal, kIqn, "--startup", "Manual"}, 2, "\"Manual\" is none of"},
        {"--startup without a value", {"attach", kPortal, kIqn, "--startup"}, 2, "--startup"},
        {"--startup belongs to attach and detach", {"login", kPortal, kIqn, "--startup", "manual"}, 2, "--startup"},
        // --check
        {"--check of a discovery", {"discover", kPortal, "--check"}, 0, "KxDiscoverTargets [" + kPortal + "] check\n"},
        {"--check of a logoff",
         {"logout", kPortal, kIqn, "--check"},
         0,
         "KxLogOffTarget [" + kPortal + "] [" + kIqn + "] check\n"},
        {"--check of a rescan",
         {"rescan", kPortal, kIqn, "--check"},
         0,
         "KxRescanVolume [" + kPortal + "] [" + kIqn + "] check\n"},
        {"--check of a report that changes nothing anyway", {"status", "--check"}, 2, "--check"},
        {"--check of the iface list", {"ifaces", "--check"}, 2, "--check"},
        // mutual CHAP
        {"mutual CHAP",
         with({"login", kPortal, kIqn}, with(chap, {"--chap-user-in", "t", "--chap-password-in-file", pw})), 0,
         logOn + " chap [u] [S3cret-pw] chap_in [t] [S3cret-pw]\n"},
        {"a mutual CHAP user without a password", with({"login", kPortal, kIqn}, with(chap, {"--chap-user-in", "t"})),
         2, "kxiscsi: --chap-user-in needs exactly one of --chap-password-in-file FILE and --chap-password-in-stdin\n"},
        {"a mutual CHAP password without its user",
         with({"attach", kPortal, kIqn}, with(chap, {"--chap-password-in-stdin"})), 2,
         "kxiscsi: --chap-password-in-file and --chap-password-in-stdin need --chap-user-in\n"},
        {"both mutual CHAP password sources",
         with({"login", kPortal, kIqn},
              with(chap, {"--chap-user-in", "t", "--chap-password-in-file", pw, "--chap-password-in-stdin"})),
         2, "--chap-user-in needs exactly one"},
        {"mutual CHAP without CHAP",
         {"login", kPortal, kIqn, "--chap-user-in", "t", "--chap-password-in-file", pw},
         2,
         "kxiscsi: --chap-user-in (mutual CHAP) needs --chap-user"},
        {"mutual CHAP belongs to login and attach", {"discover", kPortal, "--chap-user-in", "t"}, 2, "--chap-user-in"},
        // discovery CHAP
        {"discovery CHAP of an attach",
         {"attach", kPortal, kIqn, "--discovery-chap-user", "d", "--discovery-chap-password-file", pw},
         0,
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn + "] discovery_chap [d] [S3cret-pw]\n"},
        {"a discovery CHAP user without a password",
         {"discover", kPortal, "--discovery-chap-user", "d"},
         2,
         "kxiscsi: --discovery-chap-user needs exactly one of --discovery-chap-password-file FILE and "
         "--discovery-chap-password-stdin\n"},
        {"a discovery CHAP password without its user",
         {"discover", kPortal, "--discovery-chap-password-stdin"},
         2,
         "kxiscsi: --discovery-chap-password-file and --discovery-chap-password-stdin need --discovery-chap-user\n"},
        {"discovery CHAP belongs to discover and attach",
         {"login", kPortal, kIqn, "--discovery-chap-user", "d"},
         2,
         "--discovery-chap-user"},
        {"discovery CHAP is no CHAP for the logon: --chap-user needs its own password",
         {"attach", kPortal, kIqn, "--chap-user", "u", "--discovery-chap-user", "d", "--discovery-chap-password-file",
          pw},
         2,
         "--chap-user needs exactly one"},
        // one password from stdin
        {"two passwords from stdin",
         {"attach", kPortal, kIqn, "--chap-user", "u", "--chap-password-stdin", "--discovery-chap-user", "d",
          "--discovery-chap-password-stdin"},
         2,
         "kxiscsi: stdin holds one password only: --chap-password-stdin and --discovery-chap-password-stdin cannot "
         "both read it"},
        {"three passwords from stdin",
         {"attach", kPortal, kIqn, "--chap-user", "u", "--chap-password-stdin", "--chap-user-in", "t",
          "--chap-password-in-stdin", "--discovery-chap-user", "d", "--discovery-chap-password-stdin"},
         2,
         "stdin holds one password only: --chap-password-stdin and --chap-password-in-stdin and"},
        {"one from stdin, the others from files",
         {"attach", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", pw, "--chap-user-in", "t",
          "--chap-password-in-stdin", "--discovery-chap-user", "d", "--discovery-chap-password-file", pw},
         0,
         "KxAttachVolumeEx [" + kPortal + "] [" + kIqn +
             "] chap [u] [S3cret-pw] chap_in [t] [in-pw] discovery_chap [d] [S3cret-pw]\n"},
        // no password on the command line
        {"no mutual CHAP password option",
         with({"login", kPortal, kIqn}, with(chap, {"--chap-user-in", "t", "--chap-password-in", "x"})), 2,
         "--chap-password-in"},
        {"no discovery CHAP password option",
         {"discover", kPortal, "--discovery-chap-user", "d", "--discovery-chap-password", "x"},
         2,
         "--discovery-chap-password"},
    };
    // Good and bad command lines share one loop, so an option's accepted form can stand next to
    // its refused ones in the table.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a password on stdin, whether it asks for one or not. The line break is not
        // part of it: the row that reads it expects [in-pw].
        Result r = run(row.args, {}, "in-pw\n");
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status == 0) {
            // An exact match also shows that options which were not given are not passed on: a
            // startup mode alone leaves no iface, check or CHAP part in the line.
            EXPECT_EQ(operationCalls(), row.text);
        } else {
            // In the rows with two faults this fixes which one is reported, as in the attach whose
            // discovery account is complete while its logon account has no password.
            EXPECT_THAT(r.err, HasSubstr(row.text));
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(pluginLoaded()) << "a usage error must stop before the plug-in";
        }
        // Checked for good and bad rows alike. The search is for the first part of the password,
        // so a message that quotes it cut short would be found too.
        EXPECT_THAT(r.err, Not(HasSubstr("S3cret")));
        EXPECT_THAT(r.err, Not(HasSubstr("in-pw")));
    }
}

// An option's value never comes from the next word when it was given with "=", and an empty
// value is a usage error, for every option that takes one; a flag takes no value. Nothing runs.
TEST_F(KxiscsiProgram, AnOptionsValueIsNeverTheNextOption) {
    writeFile(path("password"), "S3cret-pw\n", 0600);
    const std::string pw = path("password");
    const std::string noIface = "--iface: \"\" is not an iface name";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        // Regression: "--iface= --check" ran a real discovery through an iface named "--check".
        {"discover --iface= --check", {"discover", "--iface=", "--check", kPortal}, noIface},
        {"login --iface= --check", {"login", "--iface=", "--check", kPortal, kIqn}, noIface},
        {"logout --iface= --check", {"logout", kPortal, "--iface=", "--check", kIqn}, noIface},
        {"delete --iface= --check", {"delete", kPortal, kIqn, "--iface=", "--check"}, noIface},
        {"attach --iface= --check", {"attach", kPortal, kIqn, "--iface=", "--check"}, noIface},
        {"detach --iface= --check", {"detach", kPortal, kIqn, "--iface=", "--check"}, noIface},
        {"--iface= takes no operand for its value", {"discover", kPortal, "--iface="}, noIface},
        {"--iface followed by an option",
         {"detach", kPortal, kIqn, "--iface", "--check"},
         "kxiscsi: --iface needs a value, and --check is an option (a value that begins with - is given as "
         "--iface=VALUE)\n"},
        {"--iface followed by --", {"login", "--iface", "--", kPortal, kIqn}, "--iface needs a value, and -- is"},
        {"--chap-user=",
         {"login", kPortal, kIqn, "--chap-user=", "--chap-password-file", pw},
         "--chap-user: the value is empty"},
        {"--chap-user ''",
         {"login", kPortal, kIqn, "--chap-user", "", "--chap-password-file", pw},
         "--chap-user: the value is empty"},
        {"--chap-user followed by an option",
         {"login", kPortal, kIqn, "--chap-user", "--chap-password-file", pw},
         "--chap-user needs a value, and --chap-password-file is an option"},
        {"--chap-user-in=",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", pw,
          "--chap-user-in=", "--chap-password-in-file", pw},
         "--chap-user-in: the value is empty"},
        {"--discovery-chap-user=",
         {"discover", kPortal, "--discovery-chap-user=", "--discovery-chap-password-file", pw},
         "--discovery-chap-user: the value is empty"},
        {"--chap-password-file=",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file="},
         "--chap-password-file: the value is empty"},
        {"--wait=", {"attach", kPortal, kIqn, "--wait=", "5"}, "--wait: \"\" is not a number of seconds"},
        {"--startup=", {"detach", kPortal, kIqn, "--startup=", "manual"}, "--startup: \"\" is none of"},
        {"--config=", {"--config=", "discover", kPortal}, "--config: the value is empty"},
        // Regression: an empty --log-file meant stderr, as if none was given.
        {"--log-file=", {"--log-file=", "discover", kPortal}, "--log-file: the value is empty"},
        {"--log-file ''", {"--log-file", "", "discover", kPortal}, "--log-file: the value is empty"},
        {"--plugin=", {"--plugin=", "discover", kPortal}, "--plugin: the value is empty"},
        {"--config followed by an option",
         {"--config", "--json", "discover", kPortal},
         "--config needs a value, and --json is"},
        // Regression: --check=no turned the check off, and the detach ran for real.
        {"a flag given a value", {"detach", kPortal, kIqn, "--check=no"}, "kxiscsi: --check takes no value\n"},
        {"a flag given an empty value", {"attach", kPortal, kIqn, "--force="}, "--force"},
        {"--json given a value", {"--json=false", "discover", kPortal}, "--json takes no value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = run(row.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.err));
        EXPECT_FALSE(pluginLoaded()) << "a usage error must stop before the plug-in";
        EXPECT_THAT(r.err, Not(HasSubstr("S3cret")));
    }
    // What "=" gives is the value, whatever it looks like; and the options work as they did.
    const std::vector<Row> taken = {
        {"--iface=NAME",
         {"discover", kPortal, "--iface=eth1-a", "--check"},
         "KxDiscoverTargets [" + kPortal + "] iface [eth1-a] check\n"},
        {"--iface NAME",
         {"discover", kPortal, "--iface", "eth1-a"},
         "KxDiscoverTargets [" + kPortal + "] iface [eth1-a]\n"},
        {"--verbose=N", {"--verbose=2", "discover", kPortal}, "KxDiscoverTargets [" + kPortal + "]\n"},
        {"--chap-user=USER",
         {"login", kPortal, kIqn, "--chap-user=-u", "--chap-password-file=" + pw},
         "KxLogOnTarget [" + kPortal + "] [" + kIqn + "] chap [-u] [S3cret-pw]\n"},
    };
    for (const Row& row : taken) {
        SCOPED_TRACE(row.name);
        Result r = run(row.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(operationCalls(), row.err);
    }
}

// A password typed on the command line, after an option that does not exist or where a file was
// meant, is never echoed: not in the usage error on stderr, not in --json's error.message. The
// error says where a password comes from.
TEST_F(KxiscsiProgram, APasswordOnTheCommandLineIsNeverEchoed) {
    writeFile(path("password"), "pw\n", 0600);
    const std::string secret = "s3cret-Typed";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        // Regression: "The following arguments were not expected: s3cret --chap-password".
        {"--chap-password SECRET",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password", secret},
         "kxiscsi: --chap-password is no option of kxiscsi: a password is never taken from the command line; give "
         "it with --chap-password-file FILE or --chap-password-stdin\n"},
        {"--chap-password=SECRET",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password=" + secret},
         "give it with --chap-password-file FILE or --chap-password-stdin"},
        {"--chap-password-in SECRET",
         {"attach", kPortal, kIqn, "--chap-password-in", secret},
         "give it with --chap-password-in-file FILE or --chap-password-in-stdin"},
        {"--discovery-chap-password SECRET",
         {"discover", kPortal, "--discovery-chap-password", secret},
         "give it with --discovery-chap-password-file FILE or --discovery-chap-password-stdin"},
        {"an option of another name with password in it",
         {"login", kPortal, kIqn, "--Password", secret},
         "--Password is no option"},
        {"an option with secret in its name",
         {"discover", kPortal, "--chap-secret=" + secret},
         "--chap-secret is no option"},
        {"before the command", {"--password", secret, "status"}, "--password is no option of kxiscsi"},
        {"a known option of another command",
         {"detach", kPortal, kIqn, "--chap-password-file", secret},
         "--chap-password-file"},
        {"a word after the stdin flag",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-stdin", secret},
         "not expected: ******** (a password is never taken from the command line"},
        {"the stdin flag given a value",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-stdin=" + secret},
         "--chap-password-stdin takes no value"},
        {"a password where its file was meant",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", secret},
         "--chap-password-file: there is no such file (its name is not shown, in case it is a password)"},
        {"a password where the mutual CHAP file was meant",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", path("password"), "--chap-user-in", "t",
          "--chap-password-in-file=" + secret},
         "--chap-password-in-file: there is no such file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = run(row.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.err));
        EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
        EXPECT_FALSE(pluginLoaded());
        Result json = run(WithJson(row.args));
        EXPECT_EQ(json.status, 2);
        const nlohmann::json object = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << json.out;
        EXPECT_THAT(object["error"]["message"].get<std::string>(), Not(HasSubstr("s3cret")));
        EXPECT_THAT(json.out + json.err, Not(HasSubstr("s3cret")));
    }
}

// Runs each help and version request and searches stdout for phrases that must be there and
// phrases that must not. It does not compare the whole text, so the help can be reworded as long
// as these phrases stay in it.
TEST_F(KxiscsiProgram, HelpExplainsCommandsExitStatusConfigurationAndPassword) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        // Phrases are searched in the raw output, line breaks included, so one that wraps in the
        // help would not be found unless it is written here with its break.
        std::vector<std::string> mentions;
        // Keeps the commands' help from repeating what the main help says. An empty list asks for
        // nothing.
        std::vector<std::string> absent;
    };
    // The exit status and the configuration are told once, in the main help.
    const std::vector<std::string> mainOnly = {"Exit status", "128+N", "command_timeout"};
    // Holds a line break in its middle, so the help must wrap at that very place. It says "exit
    // status" in small letters, and the search minds case, so it does not clash with "Exit
    // status", which the commands' help must not contain.
    const std::string seeMain =
        "Run 'kxiscsi --help' for the global options, the configuration, the log and the\nexit status.\n";
    // "  3 " has blanks on both sides so that it finds the entry of that status and not a 3 inside
    // another number. The version rows join the macro to the texts beside it, which works because
    // it is a string literal. The last row shows that options before --version do not hide it.
    const std::vector<Row> rows = {
        {"main help",
         {"--help"},
         {"discover",       "login",
          "logout",         "delete",
          "devices",        "device",
          "target",         "Exit status",
          "  3 ",           "/etc/kxiscsi/kxiscsi.conf",
          "KXISCSI_CONFIG", "command_timeout",
          "SECONDS|off",    "default 180",
          "max_output_mib", "MIB|off",
          "default 512",    "never taken from the",
          "--plugin",       "--log-file",
          "0600",           "128+N",
          "SIGTERM 143",    "a second signal",
          "--version",      "kxiscsi COMMAND --help"},
         {}},
        {"login help",
         {"login", "--help"},
         {"PORTAL", "IQN", "--chap-user", "--chap-password-file", "--chap-password-stdin", "CRLF",
          "never taken from the", seeMain},
         mainOnly},
        {"devices help", {"devices", "--help"}, {"IQN", "one per line", seeMain}, mainOnly},
        {"device help", {"device", "--help"}, {"IQN", "ehcmcli", "nRetryCounter", seeMain}, mainOnly},
        {"target help", {"target", "--help"}, {"DEVICE", "portal ADDRESS", "iqn IQN", seeMain}, mainOnly},
        {"discover help", {"discover", "--help"}, {"PORTAL", "sendtargets", seeMain}, mainOnly},
        {"delete help", {"delete", "--help"}, {"node record", seeMain}, mainOnly},
        {"attach help", {"attach", "--help"}, {seeMain}, mainOnly},
        {"version", {"--version"}, {"kxiscsi " KXISCSI_VERSION "\n"}, {"Usage"}},
        {"version after other options", {"-v", "--version"}, {"kxiscsi " KXISCSI_VERSION "\n"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args);
        // Help that was asked for is a result: it goes to stdout with status 0, whereas a command
        // line without a command is an error with status 2.
        EXPECT_EQ(result.status, 0);
        for (const std::string& text : row.mentions) EXPECT_THAT(result.out, HasSubstr(text));
        for (const std::string& text : row.absent) EXPECT_THAT(result.out, Not(HasSubstr(text)));
        // Help and version have to work on a host where the plug-in is missing or cannot be
        // loaded.
        EXPECT_FALSE(pluginLoaded());
    }
    // Outside the table because the answer is compared as JSON and not searched for phrases.
    Result version = run({"--json", "--version"});
    EXPECT_EQ(version.status, 0);
    // "command" is null and not left out, as no command was named. Output that is no JSON parses
    // to a discarded value, which equals no object, so it fails the comparison instead of
    // throwing.
    EXPECT_EQ(nlohmann::json::parse(version.out, nullptr, false),
              nlohmann::json({{"ok", true}, {"command", nullptr}, {"version", KXISCSI_VERSION}}));
}

// Regression: a bare kxiscsi poured the whole help onto stderr, and every usage error pointed at
// the main help rather than at the command's own.
TEST_F(KxiscsiProgram, UsageErrorsPointAtTheHelpThatAnswersThem) {
    Result bare = run({}, {}, "", KXISCSI_BIN, false);
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_THAT(bare.err, AllOf(HasSubstr("Usage: kxiscsi [OPTIONS] COMMAND"), HasSubstr("discover, login"),
                                HasSubstr("Run 'kxiscsi --help'")));
    EXPECT_LE(std::count(bare.err.begin(), bare.err.end(), '\n'), 5) << bare.err;
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string hint;
    };
    const std::string general = "Run 'kxiscsi --help' for usage, 'kxiscsi COMMAND --help' for a command's.\n";
    const std::vector<Row> rows = {
        {"a missing operand", {"login", kPortal}, "Run 'kxiscsi login --help' for its usage.\n"},
        {"an extra operand", {"discover", kPortal, "extra"}, "Run 'kxiscsi discover --help' for its usage.\n"},
        {"an option of another command",
         {"detach", kPortal, kIqn, "--chap-user", "u"},
         "Run 'kxiscsi detach --help' for its usage.\n"},
        {"a portal that is none", {"discover", "not a portal"}, "Run 'kxiscsi discover --help' for its usage.\n"},
        {"a device that is none", {"target", "/etc/passwd"}, "Run 'kxiscsi target --help' for its usage.\n"},
        {"a CHAP user without a password",
         {"login", kPortal, kIqn, "--chap-user", "u"},
         "Run 'kxiscsi login --help' for its usage.\n"},
        {"an unknown command", {"frobnicate"}, general},
        {"no command", {"-v"}, general},
        // Regression: an error in the global options pointed at the help of the command after them.
        {"an unknown global option", {"--colour", "status"}, general},
        {"a global option's bad value", {"--config", path("missing.conf"), "status"}, general},
        {"a global option's bad value after the command", {"status", "--verbose=x"}, general},
        {"a command's option before the command", {"--iface", "eth1", "discover", kPortal}, general},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args);
        EXPECT_EQ(result.status, 2);
        ASSERT_GE(result.err.size(), row.hint.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - row.hint.size()), row.hint) << result.err;
    }
    // Regression: a typo'd command said "The following argument was not expected: stauts".
    const struct {
        const char* typed;
        std::string err;
    } typos[] = {
        {"stauts", "kxiscsi: unknown command stauts (did you mean status?)\n" + general},
        {"atach", "kxiscsi: unknown command atach (did you mean attach?)\n" + general},
        {"Status", "kxiscsi: unknown command Status (did you mean status?)\n" + general},
        {"frobnicate",
         "kxiscsi: unknown command frobnicate; the commands are discover, login, attach, detach, rescan, status, "
         "health, doctor, ifaces, logout, delete, devices, device, target\n" +
             general},
    };
    for (const auto& typo : typos) {
        SCOPED_TRACE(typo.typed);
        Result result = run({typo.typed, kPortal});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, typo.err);
        EXPECT_FALSE(pluginLoaded());
    }
    Result json = run({"--json", "stauts"});
    EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false),
              nlohmann::json({{"ok", false},
                              {"command", nullptr},
                              {"error", {{"message", "unknown command stauts (did you mean status?)"}}}}));
}

TEST_F(KxiscsiProgram, HelpOfTheVolumeCommands) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const std::vector<Row> rows = {
        {"main help", {"--help"}, {"attach", "detach", "status", "explained"}},
        {"attach help",
         {"attach", "--help"},
         {"PORTAL", "IQN", "--chap-user", "--chap-password-stdin", "--all-portals", "--wait", "/dev/mapper/NAME",
          "new records only", "rescanned"}},
        {"detach help",
         {"detach", "--help"},
         {"--all-portals", "--delete", "--force", "--wait", "refuses", "O_EXCL", "not attached"}},
        {"status help", {"status", "--help"}, {"IQN", "node.startup", "--json"}},
        {"target help", {"target", "--help"}, {"\"portals\""}},
        {"main help of 1.2",
         {"--help"},
         {"rescan", "ifaces", "--check", "would STEP", "kxiscsi: done: STEP", "older than 1.2", "mutual CHAP"}},
        {"discover help",
         {"discover", "--help"},
         {"--iface NAME", "--discovery-chap-user USER", "--discovery-chap-password-file FILE",
          "--discovery-chap-password-stdin", "--check", "(new)", "nonpersistent", "\"records\""}},
        {"login help",
         {"login", "--help"},
         {"--chap-user-in USER", "--chap-password-in-file FILE", "--chap-password-in-stdin", "--iface NAME", "--check",
          "At most one password comes from stdin"}},
        {"attach help of 1.2",
         {"attach", "--help"},
         {"--startup automatic|manual|keep", "--iface NAME", "every pair of iface and portal", "--chap-user-in",
          "--discovery-chap-user", "--check", "not changed", "\"records\""}},
        {"detach help of 1.2",
         {"detach", "--help"},
         {"--startup automatic|manual|keep", "default manual", "--iface NAME", "--check", "not changed"}},
        {"rescan help",
         {"rescan", "--help"},
         {"PORTAL", "IQN", "--all-portals", "--wait SECONDS", "--check", "File systems are not grown",
          "BEFORE -> AFTER", "size_before", "multipathd resize map", "under --check: a rescan would run"}},
        {"ifaces help", {"ifaces", "--help"}, {"iscsiadm -m iface", "net_ifacename", "hwaddress", "--iface takes"}},
        {"logout help", {"logout", "--help"}, {"--iface NAME", "--check", "not changed, with a note"}},
        {"delete help", {"delete", "--help"}, {"--iface NAME", "--check", "not changed, with a note"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args);
        EXPECT_EQ(result.status, 0);
        // A phrase may wrap at the end of a line of the help.
        std::string text = result.out;
        std::replace(text.begin(), text.end(), '\n', ' ');
        for (const std::string& mention : row.mentions) EXPECT_THAT(text, HasSubstr(mention));
    }
}

}  // namespace
}  // namespace programtest
