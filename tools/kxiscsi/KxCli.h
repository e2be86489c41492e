// The pieces of the kxiscsi command-line host. main() runs them in order:
//
//   parseCommandLine -> installStopHandlers -> HostSetup::apply -> readSecrets
//   -> LoadedPlugin::load -> runCommand -> reportSteps -> FailureLines::settle -> printOutcome
//   -> exit status
//
// Each piece reports through its result; nothing here exits the process.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kxiscsi/KxVolume.h"
#include "kxplatform/EvDebugWatch.h"

class KxISCSI;
class KxISCSILinuxRedhat;
class EvDebugFileInstance;
struct KxRunRecord;

namespace kxcli {

enum ExitStatus : int {
    kExitOk = 0,           // the operation returned 1
    kExitFailed = 1,       // the operation returned 0, or a log record could not be written
    kExitUsage = 2,        // bad options or operands, an unusable configuration, log file or password
    kExitUnavailable = 3,  // the plug-in did not load, refuses this system, or lacks a function asked for
    kExitSignal = 128,     // plus the number of the signal that stopped the run
};

// How long the tool that runs when the first SIGINT, SIGTERM or SIGHUP arrives may go on before
// its process group is stopped.
constexpr int kFinishSeconds = 30;

// From here on the first SIGINT, SIGTERM or SIGHUP makes the host stop (KxProcess::beginStop):
// no further tool run starts, the running one may finish within kFinishSeconds. A second one
// stops the running tool at once and ends kxiscsi in whatever phase it is: once the tool is gone,
// `reportStopped` runs on a thread of its own (unless main() began its report first) and the
// process exits with 128 + the first signal. The handler does nothing but start these.
void installStopHandlers(std::function<void()> reportStopped);
// The first of those signals that arrived, 0 while none has.
int stopSignal();
// True for the first caller only: main() before its own report, the second signal's thread
// before its. A main() that gets false has nothing left to do: the process is about to exit.
bool beginReport();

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
};

// Fills `inv` from argv. Returns nothing when a command is to be run; otherwise the exit status,
// after the help text (status 0) or a usage error (status 2) was printed.
std::optional<int> parseCommandLine(int argc, const char* const* argv, Invocation& inv, std::ostream& out,
                                    std::ostream& err);

// The host services' settings of one run: log threshold and sink, configuration file, the
// runner's default timeout and output bound. Undone when the object goes away.
class HostSetup {
public:
    HostSetup();
    ~HostSetup();
    HostSetup(const HostSetup&) = delete;
    HostSetup& operator=(const HostSetup&) = delete;

    // False with `why` set when the log file cannot be opened or the configuration cannot be
    // used: a file that cannot be read or parsed whole (a missing file only at the default
    // path is none), a command_timeout that is neither a number of seconds nor "off", or a
    // max_output_mib that is neither a number of MiB above 0 nor "off".
    bool apply(const Invocation& inv, std::string& why);
    // The errno value of the first log record that could not be written, 0 while none.
    int logWriteError() const;

private:
    std::unique_ptr<EvDebugFileInstance> m_sink;
};

// A CHAP secret held in a fixed buffer that is wiped when the object goes away. It is read with
// read(2) straight into that buffer, so no stdio or string copy of it is left in memory.
class Secret {
public:
    // open-iscsi keeps at most 256 bytes of a CHAP secret; this leaves room for any of them.
    static constexpr std::size_t kMaxLength = 1023;

    Secret() = default;
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // Takes the first line of what `fd` delivers; a trailing "\n", and a "\r" before it, are not
    // part of it. False with `why` set for an empty line, a NUL byte, a line that is too long or
    // a read error. `what` ("CHAP password") and `source` name the secret and the input in `why`.
    bool readFirstLine(int fd, const char* what, const char* source, std::string& why);
    const char* c_str() const { return m_buffer; }

private:
    char m_buffer[kMaxLength + 2] = {};
};

// The secrets of one run, each read from its own source into its own buffer.
struct Secrets {
    Secret chap;
    Secret chapIn;
    Secret discoveryChap;
};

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

// Reads each password that `inv` points at (a file or stdin), for every account given with its
// user; true and nothing read where none is.
bool readSecrets(const Invocation& inv, Secrets& secrets, std::string& why);

// Calls the plug-in's non-virtual KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb with the
// object as first argument (Itanium C++ ABI).
using DeleteNodeFn = int (*)(KxISCSILinuxRedhat*, const char*, const char*);

// The loaded plug-in and its instance. The library stays loaded until the process ends.
class LoadedPlugin {
public:
    LoadedPlugin() = default;
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    // Loads `path`, or with an empty path the plug-in installed beside this program, and calls
    // GetInstance. False with `why` set when the library does not load, lacks GetInstance, or
    // GetInstance refuses the system.
    bool load(const std::string& path, std::string& why);

    KxISCSI* instance() const { return m_instance; }
    // The dlopen handle, for looking up the plug-in's other exported functions.
    void* handle() const { return m_handle; }
    // The plug-in's exported `name`, null where it has none.
    void* symbol(const char* name) const;
    // Null when the plug-in does not export the member.
    DeleteNodeFn deleteNode() const { return m_deleteNode; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    void* m_handle = nullptr;
    KxISCSI* m_instance = nullptr;
    DeleteNodeFn m_deleteNode = nullptr;
};

// Where the plug-in is looked for when no --plugin is given, most specific first: beside the
// program in the install (and build) tree, for a program in `exeDir`.
std::vector<std::string> pluginCandidates(const std::string& exeDir);

// The result of one run, shown by printOutcome.
struct Outcome {
    int status = kExitOk;
    std::string error;  // why it failed; empty on success
    // Why beyond its one line, the plug-in's own record: a tool's exit status explained (code 0
    // when no tool's status is the reason), the next step.
    KxIscsiadmError detail;
    std::vector<std::string> notes;  // said on stderr as "kxiscsi: note: ...", and in JSON
    int signal = 0;                  // the signal that stopped the run, 0 for none
    // Which tool runs the operation made and how each ended, and what that leaves, when the
    // administrator needs to know (reportSteps).
    std::vector<std::string> steps;
    std::vector<std::string> state;
    // The reason stands on its own, though no tool's status is explained: the kernel's answer, a
    // volume function's refusal. The plug-in's failure lines are then not needed to say why.
    bool ownReason = false;
    // The plug-in's failure lines (their messages) where they are all there is to say why
    // (FailureLines::settle); stderr shows them, JSON carries them in "error".
    std::vector<std::string> log;
    std::optional<std::vector<std::string>> devices;
    std::optional<std::string> device;
    std::optional<std::string> portal;
    std::optional<std::string> iqn;
    std::optional<std::vector<std::string>> portals;
    // The volume commands' results: their stdout lines, and their members of the JSON object.
    std::vector<std::string> lines;
    nlohmann::json fields = nlohmann::json::object();
    // What a 1.2 function changed (with --check: would change) and each step, in order; nothing
    // from an older plug-in's path, which cannot tell. Under --check stdout shows the steps as
    // "would STEP" lines; otherwise stderr shows them as "kxiscsi: done: STEP" with -v or after a
    // failure, and JSON always as "changed" and "actions".
    std::optional<bool> changed;
    std::vector<std::string> actions;

    static Outcome failure(int status, std::string why);
};

// One command of the table: its name, help texts, operands, options and the operation it runs.
struct Operand {
    const char* name;  // "PORTAL"
    const char* help;
    bool required;
};
// The options a command takes besides the global ones.
enum CommandOption : unsigned {
    kChapOptions = 1,     // --chap-user, --chap-password-file, --chap-password-stdin
    kAllPortals = 2,      // --all-portals
    kWait = 4,            // --wait SECONDS
    kDeleteRecords = 8,   // --delete
    kForce = 16,          // --force
    kMutualChap = 32,     // --chap-user-in, --chap-password-in-file, --chap-password-in-stdin
    kDiscoveryChap = 64,  // --discovery-chap-user, --discovery-chap-password-file, ...-stdin
    kIface = 128,         // --iface NAME, repeatable
    kStartup = 256,       // --startup automatic|manual|keep
    kCheck = 512,         // --check
};
struct CommandSpec {
    const char* name;
    const char* summary;      // one line, for the command list
    const char* description;  // the command's own help text
    std::vector<Operand> operands;
    Outcome (*run)(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);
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

// Runs inv.command against the plug-in, with the secrets that inv's accounts point at.
Outcome runCommand(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);

// The plug-in's function `symbol`, null where it has none (an older plug-in).
template <class Fn>
Fn volumeFunction(const LoadedPlugin& plugin, const char* symbol) {
    return reinterpret_cast<Fn>(plugin.symbol(symbol));
}
// Exit status 3: the plug-in has no function `name`, which came with release `release`;
// `neededBy` names the option that asks for it (empty: the command itself does).
Outcome noFunction(const LoadedPlugin& plugin, const char* name, const char* release, const std::string& neededBy = "");
// Where the plug-in lacks the 1.2 function `name`: exit status 3 when the command line asks for
// what only that function does (an option of 1.2), else nothing, and the command takes the path
// of an older plug-in.
std::optional<Outcome> withoutFunction(const Invocation& inv, const LoadedPlugin& plugin, const char* name);
// A volume function's failure into the outcome: status 1, the message, the exit status explained,
// and kxiscsi's own advice for the plug-in's hint.
void takeError(const KxVolumeError& error, const std::string& iqn, Outcome& outcome);
// What a 1.2 function's report says it changed, its steps and its notes, into the outcome.
template <class Report>
void takeChanges(const Report& report, Outcome& outcome) {
    outcome.changed = report.changed;
    outcome.actions = report.actions;
    outcome.notes = report.notes;
}

// inv's options as the 1.2 functions take them. Its pointers lead into inv and `secrets`, which
// must outlive it.
class VolumeOptions {
public:
    VolumeOptions(const Invocation& inv, const Secrets& secrets);
    VolumeOptions(const VolumeOptions&) = delete;
    VolumeOptions& operator=(const VolumeOptions&) = delete;
    const KxVolumeOptions& get() const { return m_options; }

private:
    std::vector<const char*> m_ifaces;
    KxVolumeOptions m_options;
};

// The commands of the node database on the plug-in's 1.2 functions (KxCliNode.cpp): discovery,
// logon, logoff and deletion of records, and the iface records.
Outcome discoverTargets(KxDiscoverTargetsFn discover, const Invocation& inv, const Secrets& secrets);
Outcome logOnTarget(KxLogOnTargetFn logOn, const Invocation& inv, const Secrets& secrets);
Outcome logOffTarget(KxLogOffTargetFn logOff, const Invocation& inv, const Secrets& secrets);
Outcome deleteNodeRecords(KxDeleteNodeRecordsFn remove, const Invocation& inv, const Secrets& secrets);
Outcome runIfaces(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);

// The volume commands (KxCliVolume.cpp), on the plug-in's volume functions (kxiscsi/KxVolume.h):
// those of 1.2 where the plug-in has them, else those of 1.1.
Outcome runAttach(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);
Outcome runDetach(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);
Outcome runStatus(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);
Outcome runRescan(const Invocation& inv, const LoadedPlugin& plugin, const Secrets& secrets);
// The portals of DEVICE's paths for `target --json`; nothing when the plug-in has no such function
// or finds none.
std::optional<std::vector<std::string>> devicePortals(const LoadedPlugin& plugin, const std::string& device);
// Explains the failure of an operation with the plug-in's table: the failed run of iscsiadm of
// this thread after `mark` (KxProcess::failedRun: the first when `first`, else the last), its
// exit status, and its error text from the plug-in's failure line that names its command
// ("Failed to run COMMAND: TEXT", one of `failures`). Nothing when no run of iscsiadm failed or
// the plug-in has no table.
void explainFailure(const LoadedPlugin& plugin, unsigned long long mark, bool first,
                    const std::vector<std::string>& failures, KxIscsiadmError& detail);
// kxiscsi's own next step for a failure the plug-in explained (`detail`): the plug-in words its
// hints for any host, kxiscsi names its commands and flags. By iscsiadm's exit status where it has
// advice for it (the status's code and name both), else by the plug-in's phrases for a step that
// one of kxiscsi's commands or flags takes; `iqn` is the target that `kxiscsi status` shows (empty:
// all). A hint that names no such step is as the plug-in gives it.
std::string kxiscsiAdvice(const KxIscsiadmError& detail, const std::string& iqn = "");

// Watches the plug-in's log lines while one operation runs: the logon rule's "Error returned by
// command is: ..." line waits until the outcome is known, since for a target that was logged on
// already it is no failure; and the failure lines ("Failed to run ...") are kept for
// explainFailure. Every line it lets go is handed on to the FailureLines around it.
class OperationWatch final : public EvDebugWatch {
public:
    // `logToFile`: the log goes to a --log-file, which keeps every line as the plug-in wrote it.
    explicit OperationWatch(bool logToFile) : m_logToFile(logToFile) {}
    ~OperationWatch() override;  // writes what is still kept back
    bool seen(const EvDebugRecord& record) override;
    // After the operation: a success turns a kept-back logon line into a note (written as it was
    // only to a log file); a failure writes it as it was.
    void finish(bool succeeded, std::vector<std::string>& notes);
    // The messages of the "Failed to run ..." lines, in order.
    const std::vector<std::string>& failures() const { return m_failures; }

private:
    void release();

    bool m_logToFile;
    std::vector<EvDebugRecord> m_kept;
    std::vector<std::string> m_failures;
};

// The plug-in's failure lines (level -1) of a run, from the loading of the plug-in to the
// outcome. By default they are held back from stderr: the run's outcome decides (settle). -v and
// -vv show every line as it comes; a --log-file gets every line as it comes, as the record.
class FailureLines final : public EvDebugWatch {
public:
    explicit FailureLines(const Invocation& inv);
    ~FailureLines() override;  // writes what is still held back
    bool seen(const EvDebugRecord& record) override;
    // After the run: where the outcome is a failure for which kxiscsi has no reason of its own
    // (speaksForItself), the held lines go to stderr and the messages of all of them to
    // outcome.log; otherwise the held ones are dropped. Later lines are not held.
    void settle(Outcome& outcome);

private:
    bool m_hold;
    std::vector<EvDebugRecord> m_held;
    std::vector<std::string> m_messages;
};

// Whether an outcome says why without the plug-in's failure lines: success, a status of
// kxiscsi's own (usage, an unusable plug-in), iscsiadm's exit status explained, what a CHAP logon
// or a stopped run left, a reason that stands on its own (Outcome::ownReason).
bool speaksForItself(const Outcome& outcome);

// Fills outcome.steps and outcome.state from the runs of the operation, when the run was stopped
// by a signal (every run) or a CHAP logon failed after one of its updates ran and before all
// three had (its steps).
void reportSteps(const Invocation& inv, const std::vector<KxRunRecord>& runs, Outcome& outcome);

// Shows the outcome: plain lines (or one JSON object with --json) on `out`; an error, the steps
// and what they left on `err`.
void printOutcome(const Invocation& inv, const Outcome& outcome, std::ostream& out, std::ostream& err);

}  // namespace kxcli
