// The command line of kxiscsi and its help text.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>

#include <CLI/CLI.hpp>

#include "KxCliOptions.h"

#include "KxCliCommands.h"

#include "KxCliHost.h"
#include "KxCliOutcome.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

#ifndef KXISCSI_VERSION
#define KXISCSI_VERSION "unknown"
#endif

namespace kxcli {
namespace {

const char* const kDescription =
    "kxiscsi manages the iSCSI initiator of a Red Hat family Linux server through the KxISCSI\n"
    "plug-in, which runs open-iscsi's iscsiadm and, for multipath volumes, the MPIO tool\n"
    "ehcmcli. The plug-in accepts release 5 or later; README.md (\"Supported hosts\") says which\n"
    "releases have been built and tested.\n";

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  the operation succeeded\n"
    "  1  the operation failed: kxiscsi says why on stderr, with iscsiadm's exit status\n"
    "     explained and the next step where iscsiadm's failure is the reason, else with\n"
    "     the plug-in's failure lines (-v shows them always); or a log record could not be\n"
    "     written to --log-file\n"
    "  2  usage error, said before anything runs: bad options or operands (a PORTAL that\n"
    "     names no host, an empty IQN, an option's empty value: --opt= is one), a\n"
    "     configuration file that cannot be read or parsed whole or that another user could\n"
    "     write, a --log-file that is refused, a password source that cannot be read\n"
    "  3  the plug-in cannot be loaded, or this system is not supported (Red Hat family\n"
    "     Linux 5 or later is required), or the plug-in lacks the function that the command\n"
    "     or an option needs (one older than 1.2, or than 1.3 for health, --prune,\n"
    "     --min-paths, --boot-volume and --replacement-timeout)\n"
    "  128+N  stopped by signal N (SIGINT 130, SIGTERM 143, SIGHUP 129): no further step was\n"
    "     started, the running tool could finish within 30 s (a second signal stops it at\n"
    "     once); stderr tells which steps ran and what they left\n"
    "health and doctor exit as a monitoring check instead, however they end: 0 OK,\n"
    "1 WARNING (a volume degraded; a finding to act on), 2 CRITICAL (a volume failed;\n"
    "a finding that breaks it now or at the next boot), 3 UNKNOWN (it could not tell: a\n"
    "usage error, a plug-in that does not load or lacks the function, a signal).\n";

const char* const kMoreHelp =
    "\n"
    "Configuration: the file given with --config, else $KXISCSI_CONFIG, else\n"
    "/etc/kxiscsi/kxiscsi.conf; a missing default file means no settings, any other file\n"
    "that cannot be read or parsed whole, or that another user could write or replace (as for\n"
    "--log-file, but root's files count as well), stops kxiscsi (exit status 2). Keys:\n"
    "  [kxiscsi]      command_timeout = SECONDS|off  limit for each tool run (default 180)\n"
    "  [kxiscsi]      max_output_mib = MIB|off       what one tool run may print (default 512)\n"
    "  [kxiscsi]      replacement_timeout = SECONDS  attach's --replacement-timeout (default none)\n"
    "  [~HostModule]  nRetryCounter = N              ehcmcli runs of `device` (default 5)\n"
    "  [HostModule]   VolumeKey, TargetIQNKey, MPIODeviceKey: markers of the ehcmcli report\n"
    "A key that nothing reads (misspelt, in another section) is a warning on stderr.\n"
    "\n"
    "Log: the plug-in's failure lines go to stderr when a command fails without a reason of\n"
    "kxiscsi's own, or to --log-file FILE, all of them (created with mode 0600; refused\n"
    "when it is a link, not a regular file of yours with one link, or its path passes through\n"
    "a directory or link that another user owns or may write); -v shows them always and adds\n"
    "progress lines and the commands run, -vv also the tool output handed to the parsers.\n"
    "\n"
    "Plug-in: --plugin PATH, else libKxISCSI.so.1 in the library directory beside this program\n"
    "(../lib), else the system's library search path.\n"
    "\n"
    "A CHAP password (of CHAP, mutual CHAP or discovery CHAP) is never taken from the command\n"
    "line or the environment: give it with its -file FILE or -stdin option, at most one of\n"
    "them from stdin (see kxiscsi login --help and kxiscsi discover --help); a word after an\n"
    "option that looks like a password's is never echoed.\n"
    "\n"
    "--check, on the commands that change the initiator's state, runs only what reads and says\n"
    "what a real run would change: \"would STEP\" lines on stdout, and with --json \"changed\",\n"
    "\"actions\" and \"check\". A real run's steps are \"kxiscsi: done: STEP\" lines on stderr with\n"
    "-v or after a failure, and \"changed\" and \"actions\" with --json.\n"
    "\n"
    "A plug-in older than 1.2 has no rescan and ifaces, and none of --iface, --check, --startup,\n"
    "--chap-user-in and --discovery-chap-user (exit status 3, naming what it lacks); there\n"
    "discover rewrites the records that exist, a logout or delete of what is not there fails,\n"
    "and --json has no \"changed\" or \"actions\". --prune, --min-paths, --boot-volume and\n"
    "--replacement-timeout need a plug-in of 1.3.\n"
    "\n"
    "Run 'kxiscsi COMMAND --help' for the details of a command.\n";

// The end of each command's help: what the main help holds for every command.
const char* const kCommandFooter =
    "Run 'kxiscsi --help' for the global options, the configuration, the log and the\n"
    "exit status.\n";

// Help text wrapped at 80 columns; lines that start with a blank are kept as they are.
std::string wrapped(const std::string& text) {
    std::string result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (line.size() > 80 && line[0] != ' ') {
            std::size_t cut = line.rfind(' ', 80);
            if (cut == std::string::npos || cut == 0) break;
            result += line.substr(0, cut) + "\n";
            line.erase(0, cut + 1);
        }
        result += line;
        if (end < text.size()) result += "\n";
        start = end + 1;
    }
    return result;
}

// Asked for before the command line is understood, so that even a usage error answers in JSON.
bool wantsJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// A number on the command line is plain decimal digits: CLI11 on its own also reads "0x10" as 16,
// "010" as 8 and " 5" as 5. What CLI11 converts after this is the number written back in
// decimal, leading zeros gone.
CLI::Validator decimalDigits(const char* what) {
    return CLI::Validator(
        [what](std::string& value) -> std::string {
            int number = 0;
            switch (kxtk::readDecimal(value, number)) {
            case kxtk::NumberFault::None:
                value = std::to_string(number);
                return std::string();
            case kxtk::NumberFault::OutOfRange:
                return "\"" + value + "\" is too large for " + what;
            default:
                return "\"" + value + "\" is not " + what + " in plain decimal digits";
            }
        },
        "");
}

// iscsiadm's iface names (ifaceNameShape), checked before anything runs.
CLI::Validator ifaceName() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (ifaceNameShape(value)) return std::string();
            return "\"" + value +
                   "\" is not an iface name: iscsiadm's are 1 to 64 characters without blanks, control characters "
                   "and /, and neither . nor ..";
        },
        "");
}

const char* const kStartupValues[] = {"automatic", "manual", "keep"};

CLI::Validator startupChoice() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            for (const char* known : kStartupValues)
                if (value == known) return std::string();
            return "\"" + value + "\" is none of automatic, manual and keep";
        },
        "");
}

KxStartupChoice startupOf(const std::string& value) {
    if (value == "automatic") return KxStartupAutomatic;
    if (value == "manual") return KxStartupManual;
    return KxStartupKeep;
}

std::string ifaceHelp(const std::string& command) {
    const std::string tail = " (iscsiadm -I); give it once for each iface";
    if (command == "discover") return "discover through the iface record NAME" + tail;
    if (command == "login") return "log on through the iface record NAME" + tail;
    if (command == "attach") return "log on through the iface record NAME, with each portal" + tail;
    if (command == "logout") return "log off only the sessions through the iface record NAME" + tail;
    if (command == "detach") return "detach only the sessions through the iface record NAME" + tail;
    return "delete only the node records of the iface record NAME" + tail;
}

// `global`: the error is in the global options, whose help is the main one, whichever command
// follows them.
int usageError(Invocation& inv, const std::string& why, std::ostream& out, std::ostream& err, bool global = false) {
    Outcome outcome = Outcome::failed(kExitUsage, why);
    settleHealth(inv, outcome);
    printOutcome(inv, outcome, out, err);
    if (inv.command.empty() || global)
        err << "Run 'kxiscsi --help' for usage, 'kxiscsi COMMAND --help' for a command's.\n";
    else
        err << "Run 'kxiscsi " << inv.command << " --help' for its usage.\n";
    return outcome.exitStatus >= 0 ? outcome.exitStatus : kExitUsage;
}

// A value that no option may have: CLI11 takes "--opt=" for "--opt" and its value from the next
// word, so an empty value reaches the validators as the word "" (see scanCommandLine).
CLI::Validator nonEmpty() {
    return CLI::Validator([](std::string& value) { return value.empty() ? std::string("the value is empty") : ""; },
                          "");
}

// A password file that must exist, said without its name: the word may be the password itself,
// typed where its file was meant.
CLI::Validator passwordFile() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (value.empty()) return "the value is empty";
            struct stat st {};
            if (::stat(value.c_str(), &st) != 0) {
                const int error = errno;
                return (error == ENOENT ? std::string("there is no such file")
                                        : "the file cannot be examined: " + kxtk::errnoText(error)) +
                       " (its name is not shown, in case it is a password)";
            }
            if (S_ISDIR(st.st_mode)) return "it names a directory (its name is not shown, in case it is a password)";
            return std::string();
        },
        "");
}

// Whether an option's name looks like one that carries a secret, known to kxiscsi or not.
bool secretLooking(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

// `text` with each of `words` replaced by the mask where it stands as a word of its own (between
// blanks, quotes, colons or the ends): CLI11 quotes the arguments it could not place.
std::string maskedWords(std::string text, const std::set<std::string>& words) {
    auto bound = [](char c) { return c == ' ' || c == '"' || c == '\'' || c == ':' || c == ','; };
    for (const std::string& word : words) {
        if (word.empty()) continue;
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            const std::size_t end = at + word.size();
            if ((at == 0 || bound(text[at - 1])) && (end == text.size() || bound(text[end]))) {
                text.replace(at, word.size(), kxtk::kMask);
            }
        }
    }
    return text;
}

// What the words of the command line are to CLI11, and what CLI11 would get wrong about them,
// found before it reads them.
struct Scan {
    std::vector<std::string> words;  // argv after the program, each "--opt=" as "--opt" and ""
    std::string problem;             // a usage error found here; empty for none
    bool global = false;             // the problem is before the command: the main help answers it
    std::string command;             // the command word, where the problem comes after it
    std::set<std::string> secrets;   // the words after secret-looking options: never echoed
};

const CLI::Option* findLong(const CLI::App* app, const std::string& name) {
    if (app == nullptr) return nullptr;
    for (const CLI::Option* option : app->get_options()) {
        const std::vector<std::string>& names = option->get_lnames();
        if (std::find(names.begin(), names.end(), name) != names.end()) return option;
    }
    return nullptr;
}

bool knownShort(const CLI::App* app, char name) {
    if (app == nullptr) return false;
    for (const CLI::Option* option : app->get_options()) {
        const std::vector<std::string>& names = option->get_snames();
        if (std::find(names.begin(), names.end(), std::string(1, name)) != names.end()) return true;
    }
    return false;
}

bool takesValue(const CLI::Option* option) {
    return option->get_items_expected_max() > 0;
}

// Where a secret that was typed on the command line is to come from instead.
std::string secretSources(const std::string& name) {
    for (const ChapKind& kind : chapKinds()) {
        const std::string stem = std::string(kind.fileOption).substr(0, std::strlen(kind.fileOption) - 5);
        if ("--" + name == stem) return std::string(kind.fileOption) + " FILE or " + kind.stdinOption;
    }
    return "the -file FILE or -stdin option of its password (--chap-password-file, --chap-password-stdin, and so "
           "on)";
}

// Reads the words as CLI11 will, and finds what CLI11 gets wrong or words badly: "--opt=" with
// nothing after the "=" (CLI11 takes the next word for its value: "--iface= --check" took
// "--check" for an iface), an option's value that is itself an option, a flag given a value
// ("--check=no" turned --check off), an option with a secret-looking name that kxiscsi does not
// have ("--chap-password s3cret": CLI11 echoes the word), an unknown command (CLI11: "argument
// was not expected"), and an unknown option before the command (whose help is the main one).
Scan scanCommandLine(const CLI::App& app, int argc, const char* const* argv) {
    Scan scan;
    std::vector<std::string> commandNames;
    std::set<std::string> anyOption;
    for (const CommandSpec& spec : commandTable()) commandNames.push_back(spec.name);
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
        for (const CLI::Option* option : command->get_options())
            for (const std::string& name : option->get_lnames()) anyOption.insert(name);
    const CLI::App* command = nullptr;
    auto fail = [&scan, &command](std::string problem) {
        if (!scan.problem.empty()) return;
        scan.problem = std::move(problem);
        scan.global = command == nullptr;
        if (command != nullptr) scan.command = command->get_name();
    };
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            const std::size_t equals = word.find('=');
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const bool valued = equals != std::string::npos;
            const bool secret = secretLooking(name);
            if (secret && valued) scan.secrets.insert(word.substr(equals + 1));
            if (secret && !valued && i + 1 < argc) scan.secrets.insert(argv[i + 1]);
            const CLI::Option* option = findLong(command, name);
            if (option == nullptr) option = findLong(&app, name);
            if (option == nullptr) {
                if (secret && anyOption.count(name) == 0) {
                    fail("--" + name +
                         " is no option of kxiscsi: a password is never taken from the command line; give it with " +
                         secretSources(name));
                } else if (command == nullptr) {
                    fail(anyOption.count(name) != 0
                             ? "--" + name + " is an option of a command: give it after the command"
                             : "unknown option --" + name);
                }
                scan.words.push_back(word);
                continue;
            }
            if (!takesValue(option)) {
                // --verbose=N counts N times -v; no other flag takes a value.
                if (valued && name != "verbose") fail("--" + name + " takes no value");
                scan.words.push_back(word);
                continue;
            }
            if (valued) {
                scan.words.push_back(word.substr(0, equals));
                scan.words.push_back(word.substr(equals + 1));
                continue;
            }
            scan.words.push_back(word);
            if (i + 1 >= argc) continue;  // CLI11 says that the value is missing
            const std::string next = argv[i + 1];
            const std::string nextName = next.compare(0, 2, "--") == 0 ? next.substr(2, next.find('=') - 2) : "";
            if (next == "--" || (!nextName.empty() && (findLong(command, nextName) || findLong(&app, nextName)))) {
                fail("--" + name + " needs a value, and " + next +
                     " is an option (a value that begins with - is given as --" + name + "=VALUE)");
            }
            scan.words.push_back(next);
            ++i;
            continue;
        }
        if (word.size() > 1 && word[0] == '-') {
            bool known = true;
            for (std::size_t k = 1; k < word.size(); ++k)
                known = known && (knownShort(command, word[k]) || knownShort(&app, word[k]));
            if (!known && command == nullptr) fail("unknown option " + word);
            scan.words.push_back(word);
            continue;
        }
        scan.words.push_back(word);
        if (command != nullptr) continue;
        if (std::find(commandNames.begin(), commandNames.end(), word) == commandNames.end()) {
            // A typo is one or two edits from its command ("stauts"); a short word one.
            const std::string nearest = kxtk::nearestWord(word, commandNames, word.size() > 4 ? 2 : 1);
            fail("unknown command " + kxtk::shownText(word) +
                 (nearest.empty() ? "; the commands are " + kxtk::join(commandNames, ", ")
                                  : " (did you mean " + nearest + "?)"));
            continue;
        }
        command = app.get_subcommand(word);
    }
    for (; i < argc; ++i) scan.words.push_back(argv[i]);
    return scan;
}

// Whether CLI11's error `message` is about a global option: it begins with the option's name.
bool aboutGlobalOption(const CLI::App& app, const std::string& message) {
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            const std::string flag = "--" + name;
            if (message.compare(0, flag.size(), flag) == 0 &&
                (message.size() == flag.size() || message[flag.size()] == ':' || message[flag.size()] == ' '))
                return true;
        }
    }
    return false;
}

// What a bare `kxiscsi` says: the shape of a command line, the commands, where the rest is.
std::string shortUsage(const std::vector<CommandSpec>& table) {
    std::string names;
    for (const CommandSpec& spec : table) names += std::string(names.empty() ? "" : ", ") + spec.name;
    return "Usage: kxiscsi [OPTIONS] COMMAND [OPERANDS] [COMMAND OPTIONS]\n"
           "Commands: " +
           names +
           "\n"
           "Run 'kxiscsi --help' for the options and what each command does, 'kxiscsi COMMAND --help'\n"
           "for one command.\n";
}

}  // namespace

const std::vector<ChapKind>& chapKinds() {
    static const std::vector<ChapKind> kinds = {
        {kChapOptions, "--chap-user", "--chap-password-file", "--chap-password-stdin", "log on with CHAP as USER",
         "CHAP password", &Invocation::chap, &Secrets::chap, &KxVolumeOptions::chapUser,
         &KxVolumeOptions::chapPassword},
        {kMutualChap, "--chap-user-in", "--chap-password-in-file", "--chap-password-in-stdin",
         "mutual CHAP: the target's own user name, which the initiator checks (needs --chap-user)",
         "mutual CHAP password", &Invocation::chapIn, &Secrets::chapIn, &KxVolumeOptions::chapUserIn,
         &KxVolumeOptions::chapPasswordIn},
        {kDiscoveryChap, "--discovery-chap-user", "--discovery-chap-password-file", "--discovery-chap-password-stdin",
         "discover with CHAP as USER", "discovery CHAP password", &Invocation::discoveryChap, &Secrets::discoveryChap,
         &KxVolumeOptions::discoveryChapUser, &KxVolumeOptions::discoveryChapPassword},
    };
    return kinds;
}

bool ifaceNameShape(const std::string& name) {
    // ISCSI_MAX_IFACE_LEN is 65 in every open-iscsi release, its terminating zero included.
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte <= ' ' || byte == 0x7f) return false;
    }
    return true;
}

std::optional<int> parseCommandLine(int argc, const char* const* argv, Invocation& inv, std::ostream& out,
                                    std::ostream& err) {
    CLI::App app{kDescription, "kxiscsi"};
    app.footer(std::string(kExitStatusHelp) + kMoreHelp);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("Positionals", "Operands");
    app.require_subcommand(0, 1);
    // Global options may also follow the command: kxiscsi devices IQN --json
    app.fallthrough();
    app.add_option("--config", inv.configFile, "configuration file (must exist and parse whole)")
        ->type_name("FILE")
        ->check(nonEmpty())
        ->check(CLI::ExistingFile.description(""));
    app.add_option("--log-file", inv.logFile,
                   "append the log records to FILE (mode 0600, a regular file of yours) instead of stderr")
        ->type_name("FILE")
        ->check(nonEmpty());
    // --verbose=N counts as N times -v; CLI11 hands each bare -v on as "true".
    CLI::Validator verbosity = decimalDigits("a number of -v");
    app.add_flag("-v,--verbose", inv.verbosity, "more log lines: -v progress and commands, -vv also tool output")
        ->transform(CLI::Validator(
            [verbosity](std::string& value) { return value == "true" ? std::string() : verbosity(value); }, ""));
    app.add_flag("--json", inv.json, "print one JSON object: ok, command, and the command's results");
    app.add_option("--plugin", inv.pluginPath, "load the plug-in from PATH instead of beside this program")
        ->type_name("PATH")
        ->check(nonEmpty());
    app.set_version_flag("--version", std::string("kxiscsi ") + KXISCSI_VERSION, "print the version of kxiscsi");

    const std::vector<CommandSpec>& table = commandTable();
    const std::vector<ChapKind>& kinds = chapKinds();
    std::vector<std::vector<std::string>> operands(table.size());
    std::vector<CLI::App*> commands;
    // The CHAP users, one per kind, shared by the commands as their other options are.
    std::vector<std::string> chapUsers(kinds.size());
    std::string startup;
    // Per command and kind: its CHAP options, where it takes them.
    struct Chap {
        CLI::Option* user = nullptr;
        CLI::Option* file = nullptr;
        CLI::Option* stdinFlag = nullptr;
    };
    std::vector<std::vector<Chap>> chap(table.size(), std::vector<Chap>(kinds.size()));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CommandSpec& spec = table[i];
        const std::string name = spec.name;
        CLI::App* command = app.add_subcommand(spec.name, spec.summary)->group("Commands");
        command->footer(wrapped(spec.description) + "\n\n" + kCommandFooter);
        operands[i].resize(spec.operands.size());
        for (std::size_t k = 0; k < spec.operands.size(); ++k) {
            CLI::Option* operand =
                command->add_option(spec.operands[k].name, operands[i][k], spec.operands[k].help)->type_name("");
            if (spec.operands[k].required) operand->required();
        }
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const ChapKind& kind = kinds[k];
            if (!(spec.options & kind.commandOption)) continue;
            ChapAccount& account = inv.*kind.account;
            const std::string what = kind.what;
            chap[i][k].user =
                command->add_option(kind.userOption, chapUsers[k], kind.userHelp)->type_name("USER")->check(nonEmpty());
            chap[i][k].file = command
                                  ->add_option(kind.fileOption, account.passwordFile,
                                               "read the " + what + " from the first line of FILE")
                                  ->type_name("FILE")
                                  ->check(passwordFile());
            chap[i][k].stdinFlag = command->add_flag(kind.stdinOption, account.passwordStdin,
                                                     "read the " + what + " from the first line of stdin");
        }
        if (spec.options & kIface) {
            command->add_option("--iface", inv.ifaces, ifaceHelp(name))
                ->type_name("NAME")
                ->allow_extra_args(false)
                ->check(ifaceName());
        }
        if (spec.options & kAllPortals) {
            command->add_flag("--all-portals", inv.allPortals,
                              name == "attach" && (spec.options & kIface)
                                  ? "every portal of the target, not only PORTAL (with each --iface)"
                                  : "every portal of the target, not only PORTAL");
        }
        if (spec.options & kWait) {
            command
                ->add_option("--wait", inv.waitSeconds,
                             name == "attach"
                                 ? "give up after SECONDS without progress, 10 x SECONDS in all (default 30)"
                             : name == "rescan" ? "wait at most SECONDS for new disks and their maps (default 30)"
                                                : "wait at most SECONDS for the devices (default 30)")
                ->type_name("SECONDS")
                ->transform(decimalDigits("a number of seconds"))
                ->check(CLI::Range(0, 3600).description(""));
        }
        if (spec.options & kDeleteRecords) {
            command->add_flag("--delete", inv.deleteRecords, "then delete the target's node records");
        }
        if (spec.options & kForce) {
            command->add_flag("--force", inv.force,
                              name == "logout" ? "log off although the disks are in use (what uses them loses them)"
                                               : "go on past what is in use and past failed steps (may lose data)");
        }
        if (spec.options & kStartup) {
            command
                ->add_option("--startup", startup,
                             name == "attach" ? "node.startup of the records logged on through (default automatic)"
                                              : "node.startup of the records logged off through (default manual)")
                ->type_name("automatic|manual|keep")
                ->check(startupChoice());
        }
        if (spec.options & kPrune) {
            command->add_flag("--prune", inv.prune,
                              "delete the portal's node records of targets it no longer offers (not in use)");
        }
        if (spec.options & kMinPaths) {
            command
                ->add_option("--min-paths", inv.minPaths,
                             "fail, logging off again, unless at least N paths come up (default 1)")
                ->type_name("N")
                ->transform(decimalDigits("a number of paths"))
                ->check(CLI::Range(1, 1024).description(""));
        }
        if (spec.options & kReplacementTimeout) {
            command
                ->add_option("--replacement-timeout", inv.replacementTimeout,
                             "how long a session in recovery holds its I/O: the records' replacement_timeout "
                             "and a live session's recovery_tmo (default: the configuration's)")
                ->type_name("SECONDS")
                ->transform(decimalDigits("a number of seconds"))
                ->check(CLI::Range(1, 604800).description(""));
        }
        if (spec.options & kBootVolume) {
            command->add_flag("--boot-volume", inv.bootVolume,
                              "go on although the host runs from this volume (/, /boot or /usr on it, or the "
                              "firmware's boot target)");
        }
        if (spec.options & kCheck) {
            command->add_flag("--check", inv.check, "change nothing: run only what reads, and say what would change");
        }
        if (spec.options & kFormat) {
            command
                ->add_option("--format", inv.format,
                             "text (the default: the summary line and a line per volume) or prometheus (metrics in "
                             "Prometheus' text format, for node_exporter's textfile collector)")
                ->type_name("text|prometheus")
                ->check(CLI::Validator(
                    [](std::string& value) -> std::string {
                        return value == "text" || value == "prometheus"
                                   ? std::string()
                                   : "\"" + value + "\" is neither text nor prometheus";
                    },
                    ""));
        }
        commands.push_back(command);
    }

    if (argc <= 1) {
        err << shortUsage(table);
        return kExitUsage;
    }
    Scan scan = scanCommandLine(app, argc, argv);
    if (!scan.problem.empty()) {
        inv.json = wantsJson(argc, argv);
        inv.command = scan.command;
        return usageError(inv, maskedWords(scan.problem, scan.secrets), out, err, scan.global);
    }
    try {
        // CLI11 reads the words from the back.
        std::reverse(scan.words.begin(), scan.words.end());
        app.parse(std::move(scan.words));
    } catch (const CLI::CallForVersion&) {
        if (wantsJson(argc, argv)) {
            const nlohmann::json object = {{"ok", true}, {"command", nullptr}, {"version", KXISCSI_VERSION}};
            out << object.dump() << '\n';
        } else {
            out << "kxiscsi " << KXISCSI_VERSION << '\n';
        }
        return kExitOk;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        inv.json = wantsJson(argc, argv);
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i]->parsed()) inv.command = table[i].name;
        std::string why = maskedWords(e.what(), scan.secrets);
        if (why != e.what())
            why += " (a password is never taken from the command line: give it with its -file FILE or -stdin option)";
        return usageError(inv, why, out, err, aboutGlobalOption(app, e.what()));
    }

    std::size_t parsed = table.size();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (!commands[i]->parsed()) continue;
        parsed = i;
        inv.command = table[i].name;
        inv.operands = operands[i];
        // An optional operand that was not given is no operand.
        for (std::size_t k = inv.operands.size(); k-- > 0;) {
            if (!table[i].operands[k].required && commands[i]->get_option(table[i].operands[k].name)->count() == 0) {
                inv.operands.erase(inv.operands.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
    }
    if (inv.command.empty()) {
        std::string names;
        for (const CommandSpec& spec : table) names += std::string(names.empty() ? "" : ", ") + spec.name;
        return usageError(inv, "no command given; the commands are " + names, out, err);
    }
    if (std::optional<std::string> why = operandProblem(inv)) return usageError(inv, *why, out, err);
    if (inv.json && inv.format != "text")
        return usageError(inv, "--json and --format " + inv.format + " are two ways to print: give one of them", out,
                          err);
    if (!startup.empty()) inv.startup = startupOf(startup);
    // Each account as --chap-user has it: a user needs exactly one password source, a source its user.
    std::vector<std::string> fromStdin;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const ChapKind& kind = kinds[k];
        const Chap& given = chap[parsed][k];
        if (given.user == nullptr) continue;
        ChapAccount& account = inv.*kind.account;
        if (given.user->count() > 0) account.user = chapUsers[k];
        const std::size_t sources = given.file->count() + given.stdinFlag->count();
        if (!account.user && sources > 0)
            return usageError(
                inv, std::string(kind.fileOption) + " and " + kind.stdinOption + " need " + kind.userOption, out, err);
        if (account.user && sources != 1)
            return usageError(inv,
                              std::string(kind.userOption) + " needs exactly one of " + kind.fileOption + " FILE and " +
                                  kind.stdinOption,
                              out, err);
        if (account.passwordStdin) fromStdin.push_back(kind.stdinOption);
    }
    if (inv.chapIn.user && !inv.chap.user)
        return usageError(
            inv,
            "--chap-user-in (mutual CHAP) needs --chap-user: the target is checked only where it checks the initiator",
            out, err);
    if (fromStdin.size() > 1)
        return usageError(inv,
                          "stdin holds one password only: " + kxtk::join(fromStdin, " and ") +
                              " cannot both read it (give the others with their -file option)",
                          out, err);
    return std::nullopt;
}

}  // namespace kxcli
