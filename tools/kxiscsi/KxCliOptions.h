// What the command line asks for, and the table of commands it is read against.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kxiscsi/KxVolume.h"

namespace kxcli {

struct Outcome;
class PluginApi;
class Secret;
struct Secrets;

// A CHAP account on the command line: the user, and where its password is read from (never the
// command line or the environment).
struct ChapAccount {
    std::optional<std::string> user;
    std::string passwordFile;
    bool passwordStdin = false;
};

// What the command line asked for.
struct Invocation {
    std::string configFile;  // empty: the store's own search
    std::string logFile;     // empty: stderr
    int verbosity = 0;       // number of -v
    bool json = false;
    std::string pluginPath;                      // empty: the plug-in installed beside the program
    std::string command;                         // a name of the command table
    std::vector<std::string> operands;           // in the order the command lists them
    ChapAccount chap;                            // login, attach: CHAP for the logon
    ChapAccount chapIn;                          // login, attach: mutual CHAP, the target's own account
    ChapAccount discoveryChap;                   // discover, attach: CHAP for the discovery
    std::vector<std::string> ifaces;             // --iface, in order; empty: iscsiadm's own choice
    KxStartupChoice startup = KxStartupDefault;  // attach, detach
    bool check = false;                          // the commands that change state, rescan
    bool allPortals = false;                     // attach, detach, rescan
    bool deleteRecords = false;                  // detach
    bool force = false;                          // detach
    int waitSeconds = 30;                        // attach, detach, rescan
    bool prune = false;                          // discover
    int minPaths = 0;                            // attach; 0: one
    bool bootVolume = false;                     // logout, detach, delete: go on although the host runs from it
    // attach: node.session.timeo.replacement_timeout (and a live session's recovery_tmo) in seconds;
    // 0: as they are. The configuration's replacement_timeout where the command line gives none.
    int replacementTimeout = 0;
    std::string format = "text";  // health: text or prometheus
};

// Fills `inv` from argv. Returns nothing when a command is to be run; otherwise the exit status,
// after the help text (status 0) or a usage error (status 2) was printed.
std::optional<int> parseCommandLine(int argc, const char* const* argv, Invocation& inv, std::ostream& out,
                                    std::ostream& err);

// One command of the table: its name, help texts, operands, options and the operation it runs.
struct Operand {
    const char* name;  // "PORTAL"
    const char* help;
    bool required;
};
// The options a command takes besides the global ones.
enum CommandOption : unsigned {
    kChapOptions = 1,            // --chap-user, --chap-password-file, --chap-password-stdin
    kAllPortals = 2,             // --all-portals
    kWait = 4,                   // --wait SECONDS
    kDeleteRecords = 8,          // --delete
    kForce = 16,                 // --force
    kMutualChap = 32,            // --chap-user-in, --chap-password-in-file, --chap-password-in-stdin
    kDiscoveryChap = 64,         // --discovery-chap-user, --discovery-chap-password-file, ...-stdin
    kIface = 128,                // --iface NAME, repeatable
    kStartup = 256,              // --startup automatic|manual|keep
    kCheck = 512,                // --check
    kPrune = 1024,               // --prune
    kMinPaths = 2048,            // --min-paths N
    kBootVolume = 4096,          // --boot-volume
    kReplacementTimeout = 8192,  // --replacement-timeout SECONDS
    kFormat = 16384,             // --format text|prometheus
};
struct CommandSpec {
    const char* name;
    const char* summary;      // one line, for the command list
    const char* description;  // the command's own help text
    std::vector<Operand> operands;
    Outcome (*run)(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
    unsigned options;
};
const std::vector<CommandSpec>& commandTable();

// Why the operands of inv.command cannot be what the command needs, checked before anything
// runs; nothing when they can. A PORTAL of `discover` must have a portal's shape (as `attach`
// checks its own), a DEVICE of `target` must be a block device.
std::optional<std::string> operandProblem(const Invocation& inv);

// Whether NAME can be an iface record's name for iscsiadm: 1 to 64 bytes (open-iscsi's
// ISCSI_MAX_IFACE_LEN less its zero), a file name under /etc/iscsi/ifaces (no "/", neither "."
// nor ".."), a value of its key = value records, whose ends it strips, and the first word of
// `iscsiadm -m iface` (no blank or control character).
bool ifaceNameShape(const std::string& name);

// The three CHAP accounts differ in their names only: one row each, so that their options, their
// rules, their reading and their place in KxVolumeOptions are written once.
struct ChapKind {
    unsigned commandOption;   // the CommandOption of the commands that take it
    const char* userOption;   // "--chap-user"
    const char* fileOption;   // "--chap-password-file"
    const char* stdinOption;  // "--chap-password-stdin"
    const char* userHelp;
    const char* what;  // "CHAP password", in the help, the messages and the prompt
    ChapAccount Invocation::*account;
    Secret Secrets::*secret;
    const char* KxVolumeOptions::*userMember;
    const char* KxVolumeOptions::*passwordMember;
};
const std::vector<ChapKind>& chapKinds();

}  // namespace kxcli
