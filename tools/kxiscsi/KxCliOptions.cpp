// The command line of kxiscsi and its help text.
#include <cstring>
#include <ostream>

#include <CLI/CLI.hpp>

#include "KxCli.h"
#include "kxtk/KxNumbers.h"

#ifndef KXISCSI_VERSION
#define KXISCSI_VERSION "unknown"
#endif

namespace kxcli {
namespace {

const char* const kDescription =
    "kxiscsi manages the iSCSI initiator of a Red Hat family Linux server (release 5 or later)\n"
    "through the KxISCSI plug-in, which runs open-iscsi's iscsiadm and, for multipath volumes,\n"
    "the MPIO tool ehcmcli.\n";

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  the operation succeeded\n"
    "  1  the operation failed: kxiscsi says why on stderr, with iscsiadm's exit status\n"
    "     explained and the next step where iscsiadm's failure is the reason, else with\n"
    "     the plug-in's failure lines (-v shows them always); or a log record could not be\n"
    "     written to --log-file\n"
    "  2  usage error: bad options or operands, a configuration file that cannot be read or\n"
    "     parsed whole or that another user could write, a --log-file that is refused, a\n"
    "     password source that cannot be read\n"
    "  3  the plug-in cannot be loaded, or this system is not supported (Red Hat family\n"
    "     Linux 5 or later is required)\n"
    "  128+N  stopped by signal N (SIGINT 130, SIGTERM 143, SIGHUP 129): no further step was\n"
    "     started, the running tool could finish within 30 s (a second signal stops it at\n"
    "     once); stderr tells which steps ran and what they left\n";

const char* const kMoreHelp =
    "\n"
    "Configuration: the file given with --config, else $KXISCSI_CONFIG, else\n"
    "/etc/kxiscsi/kxiscsi.conf; a missing default file means no settings, any other file\n"
    "that cannot be read or parsed whole, or that another user could write or replace (as for\n"
    "--log-file, but root's files count as well), stops kxiscsi (exit status 2). Keys:\n"
    "  [kxiscsi]      command_timeout = SECONDS|off  limit for each tool run (default 180)\n"
    "  [kxiscsi]      max_output_mib = MIB|off       what one tool run may print (default 512)\n"
    "  [~HostModule]  nRetryCounter = N              ehcmcli runs of `device` (default 5)\n"
    "  [HostModule]   VolumeKey, TargetIQNKey, MPIODeviceKey: markers of the ehcmcli report\n"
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
    "The CHAP password is never taken from the command line or the environment: give it with\n"
    "--chap-password-file FILE or --chap-password-stdin (see kxiscsi login --help).\n"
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

int usageError(Invocation& inv, const std::string& why, std::ostream& out, std::ostream& err) {
    printOutcome(inv, Outcome::failure(kExitUsage, why), out, err);
    if (inv.command.empty())
        err << "Run 'kxiscsi --help' for usage, 'kxiscsi COMMAND --help' for a command's.\n";
    else
        err << "Run 'kxiscsi " << inv.command << " --help' for its usage.\n";
    return kExitUsage;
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
        ->check(CLI::ExistingFile.description(""));
    app.add_option("--log-file", inv.logFile,
                   "append the log records to FILE (mode 0600, a regular file of yours) instead of stderr")
        ->type_name("FILE");
    // --verbose=N counts as N times -v; CLI11 hands each bare -v on as "true".
    CLI::Validator verbosity = decimalDigits("a number of -v");
    app.add_flag("-v,--verbose", inv.verbosity, "more log lines: -v progress and commands, -vv also tool output")
        ->transform(CLI::Validator(
            [verbosity](std::string& value) { return value == "true" ? std::string() : verbosity(value); }, ""));
    app.add_flag("--json", inv.json, "print one JSON object: ok, command, and the command's results");
    app.add_option("--plugin", inv.pluginPath, "load the plug-in from PATH instead of beside this program")
        ->type_name("PATH");
    app.set_version_flag("--version", std::string("kxiscsi ") + KXISCSI_VERSION, "print the version of kxiscsi");

    const std::vector<CommandSpec>& table = commandTable();
    std::vector<std::vector<std::string>> operands(table.size());
    std::vector<CLI::App*> commands;
    std::string chapUser;
    // Per command: its CHAP options, when it has them.
    struct Chap {
        CLI::Option* user = nullptr;
        CLI::Option* file = nullptr;
        CLI::Option* stdinFlag = nullptr;
    };
    std::vector<Chap> chap(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CommandSpec& spec = table[i];
        CLI::App* command = app.add_subcommand(spec.name, spec.summary)->group("Commands");
        command->footer(wrapped(spec.description) + "\n\n" + kCommandFooter);
        operands[i].resize(spec.operands.size());
        for (std::size_t k = 0; k < spec.operands.size(); ++k) {
            CLI::Option* operand =
                command->add_option(spec.operands[k].name, operands[i][k], spec.operands[k].help)->type_name("");
            if (spec.operands[k].required) operand->required();
        }
        if (spec.options & kChapOptions) {
            chap[i].user = command->add_option("--chap-user", chapUser, "log on with CHAP as USER")->type_name("USER");
            chap[i].file = command
                               ->add_option("--chap-password-file", inv.chapPasswordFile,
                                            "read the CHAP password from the first line of FILE")
                               ->type_name("FILE")
                               ->check(CLI::ExistingFile.description(""));
            chap[i].stdinFlag = command->add_flag("--chap-password-stdin", inv.chapPasswordStdin,
                                                  "read the CHAP password from the first line of stdin");
        }
        if (spec.options & kAllPortals) {
            command->add_flag("--all-portals", inv.allPortals, "every portal of the target, not only PORTAL");
        }
        if (spec.options & kWait) {
            command
                ->add_option("--wait", inv.waitSeconds,
                             spec.name == std::string("attach")
                                 ? "give up after SECONDS without progress, 10 x SECONDS in all (default 30)"
                                 : "wait at most SECONDS for the devices (default 30)")
                ->type_name("SECONDS")
                ->transform(decimalDigits("a number of seconds"))
                ->check(CLI::Range(0, 3600).description(""));
        }
        if (spec.options & kDeleteRecords) {
            command->add_flag("--delete", inv.deleteRecords, "then delete the target's node records");
        }
        if (spec.options & kForce) {
            command->add_flag("--force", inv.force, "go on past what is in use and past failed steps (may lose data)");
        }
        commands.push_back(command);
    }

    if (argc <= 1) {
        err << shortUsage(table);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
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
        return usageError(inv, e.what(), out, err);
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
    const Chap& given = chap[parsed];
    if (given.user == nullptr) return std::nullopt;
    if (given.user->count() > 0) inv.chapUser = chapUser;
    std::size_t passwordSources = given.file->count() + given.stdinFlag->count();
    if (!inv.chapUser && passwordSources > 0)
        return usageError(inv, "--chap-password-file and --chap-password-stdin need --chap-user", out, err);
    if (inv.chapUser && passwordSources != 1)
        return usageError(inv, "--chap-user needs exactly one of --chap-password-file FILE and --chap-password-stdin",
                          out, err);
    return std::nullopt;
}

}  // namespace kxcli
