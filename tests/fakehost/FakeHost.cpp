#include "FakeHost.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <kxplatform/EvDebug.h>
#include <kxplatform/KXPI_Focus.h>
#include <kxplatform/KXPlatformInfo.h>
#include <kxplatform/KxCommandLine.h>
#include <kxplatform/KxDeviceTree.h>
#include <kxplatform/KxHostConfig.h>
#include <kxplatform/KxHostLock.h>
#include <kxplatform/KxOsIdentity.h>
#include <kxplatform/KxProcess.h>
#include <kxplatform/WuSleep.h>

#include "KxPlatformCore.h"
#include "KxRunHistory.h"

namespace fakehost {

namespace {
Host* g_host = nullptr;

std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    }
    return text;
}
}  // namespace

Host& Host::reset() {
    delete g_host;
    g_host = new Host();
    g_iOsType = 0;
    g_iOsVersion = 0;
    return *g_host;
}

Host& Host::get() {
    if (g_host == nullptr) {
        return reset();
    }
    return *g_host;
}

ScriptedRun& Host::expectRun(std::string command, int result, std::string out, std::string err) {
    ScriptedRun run;
    run.command = std::move(command);
    run.result = result;
    run.out = std::move(out);
    run.err = std::move(err);
    scripted.push_back(std::move(run));
    return scripted.back();
}

void Host::expectRunThrows(std::string command) {
    ScriptedRun run;
    run.command = std::move(command);
    run.throws = true;
    scripted.push_back(std::move(run));
}

bool Host::logged(const std::string& text) const {
    return find(text) != nullptr;
}

const LogRecord* Host::find(const std::string& text) const {
    for (const auto& r : log) {
        if (r.text == text) return &r;
    }
    return nullptr;
}

}  // namespace fakehost

using fakehost::Host;

// ---- command runner ----

namespace {
// The record of runs (KxProcess::runs, runMark, failedRun) is the real one, KxRunHistory, fed as
// the real runner feeds it: one thread here.
int Recorded(const char* commandLine, int result, const std::string& err,
             KxRunRecord::Stop stop = KxRunRecord::NoStop) {
    const std::optional<KxRunLabel> label = kxplatform::TakeRunLabel();
    KxRunRecord record;
    // The command and the program as the real runner shows them (the label's line, no secret), so
    // a test sees what a host reading the record sees.
    std::vector<std::string> args;
    if (kxplatform::splitCommandLine(commandLine, args, nullptr) && !args.empty()) {
        record.program = args[0];
    } else {
        args.clear();
        record.command = commandLine;
    }
    record.result = result;
    record.ending = result >= 0 ? KxRunRecord::Exited : KxRunRecord::NotStarted;
    record.code = result >= 0 ? result : 0;
    record.how = result >= 0 ? "exited " + std::to_string(result) : "not started";
    if (stop != KxRunRecord::NoStop) {
        record.stop = stop;
        record.ending = KxRunRecord::Killed;
        record.code = result - 128;
        record.how = "killed by signal " + std::to_string(record.code);
    }
    record.thread = KxProcess::thisThread();
    kxplatform::LabelRecord(record, label, args, &err);
    kxplatform::RecordRun(std::move(record));
    return result;
}
}  // namespace

// The double's runner answers a captured run as any other, its stdout kept as a copy.
int KxProcess::systemCaptured(const char* commandLine, KxCapturedOutput& out, std::string* err, int timeoutSeconds) {
    std::string text;
    const int result = KxProcess::system(commandLine, &text, err, timeoutSeconds, false);
    out.assign(std::move(text));
    return result;
}

int KxProcess::system(const char* commandLine, std::string* out, std::string* err, int timeoutSeconds,
                      bool mergeOutput) {
    Host& h = Host::get();
    h.runs.push_back({commandLine, timeoutSeconds, mergeOutput, h.lockHeld, h.lockHeld ? h.lockScope : std::string()});
    if (h.nextRun < h.scripted.size() && h.scripted[h.nextRun].command == commandLine) {
        const fakehost::ScriptedRun& s = h.scripted[h.nextRun++];
        if (s.throws) throw std::bad_alloc();
        if (out) *out = s.out;
        // The runner adds its own line to what a run that it ended wrote.
        std::string wrote = s.err;
        if (s.stop == KxRunRecord::TimedOut) {
            std::vector<std::string> args;
            const std::string program =
                kxplatform::splitCommandLine(commandLine, args, nullptr) && !args.empty() ? args[0] : "";
            wrote += program + " timed out after " + std::to_string(timeoutSeconds > 0 ? timeoutSeconds : 180) + " s\n";
        }
        if (err) *err = wrote;
        if (s.after) s.after();
        return Recorded(commandLine, s.result, wrote, s.stop);
    }
    h.unexpectedRuns.push_back(commandLine);
    if (out) out->clear();
    if (err) *err = "fakehost: unexpected command";
    return Recorded(commandLine, h.unscriptedResult, "fakehost: unexpected command");
}

unsigned long long KxProcess::thisThread() {
    return 1;  // the double's runs are all one thread's
}

void KxProcess::setDefaultTimeout(int) {}
int KxProcess::defaultTimeout() {
    return 0;
}

// ---- log ----

namespace {
// An EvEvent is recorded as "log+"/"log-", a plain EvDebug as "debug+"/"debug-".
thread_local bool t_closingEvEvent = false;
}  // namespace

EvDebug::EvDebug(EvDebugFileInstance* sink) : m_sink(sink) {
    if (!Host::get().quiet) Host::get().scopes.push_back("debug+");
}
EvDebug::~EvDebug() {
    (void)m_sink;
    if (!t_closingEvEvent && !Host::get().quiet) Host::get().scopes.push_back("debug-");
    t_closingEvEvent = false;
}

EvEvent::EvEvent() : EvDebug(nullptr) {
    if (!Host::get().quiet) Host::get().scopes.back() = "log+";
}
EvEvent::~EvEvent() {
    if (!Host::get().quiet) Host::get().scopes.push_back("log-");
    t_closingEvEvent = true;
}

namespace {
void Record(const char* tag, int level, bool levelLess, bool hasLogging, long long logging, std::string text) {
    fakehost::LogRecord r;
    r.tag = tag ? tag : "(null)";
    r.level = level;
    r.levelLess = levelLess;
    r.hasLogging = hasLogging;
    r.logging = logging;
    r.text = std::move(text);
    Host::get().log.push_back(std::move(r));
}
}  // namespace

void EvDebug::Debug(const char* tag, const char* format, ...) {
    if (Host::get().quiet) return;
    va_list args;
    va_start(args, format);
    Record(tag, 0, true, false, 0, fakehost::Format(format, args));
    va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, const char* format, ...) {
    if (Host::get().quiet) return;
    va_list args;
    va_start(args, format);
    Record(tag, level, false, false, 0, fakehost::Format(format, args));
    va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, long long logging, const char* format, ...) {
    if (Host::get().quiet) return;
    va_list args;
    va_start(args, format);
    Record(tag, level, false, true, logging, fakehost::Format(format, args));
    va_end(args);
}

void EvDebug::setThreshold(int) {}
int EvDebug::threshold() {
    return 2;
}
bool EvDebug::enabled(int) {
    return !Host::get().quiet;
}

// ---- focus ----

const char* KXPI_Focus::getFocus() {
    return Host::get().focusText.c_str();
}
void KXPI_Focus::setProcessFocus(const char*) {}

KXPI_PlatformBase::KXPI_PlatformBase() {
    Host::get().scopes.push_back("focus+");
}
KXPI_PlatformBase::~KXPI_PlatformBase() {
    Host::get().scopes.push_back("focus-");
}
void KXPI_PlatformBase::setFocus(const char* focus) {
    m_set = true;  // as the real scope marks itself; the double only records the call
    Host::get().scopes.push_back(std::string("setFocus:") + (focus ? focus : "(null)"));
}

// ---- OS identity ----

int g_iOsType = 0;
int g_iOsVersion = 0;

int detectOSType() {
    Host& h = Host::get();
    ++h.detectCalls;
    g_iOsType = h.osType;
    g_iOsVersion = h.osVersion;
    return g_iOsType;
}

// ---- tool presence: access() of the managed tool paths is answered by the double ----

extern "C" int access(const char* path, int mode) {
    Host& h = Host::get();
    const std::string p = path;
    if (p == "/sbin/iscsiadm" || p == "/usr/sbin/ehcmcli" || p == "/sbin/dmsetup" || p == "/sbin/multipath" ||
        p == "/sbin/multipathd" || p == "/usr/bin/systemctl" || p == "/sbin/chkconfig" || p == "/sbin/runlevel") {
        h.accessCalls.push_back(p);
        return h.presentTools.count(p) ? 0 : -1;
    }
    using AccessFn = int (*)(const char*, int);
    static AccessFn real = reinterpret_cast<AccessFn>(dlsym(RTLD_NEXT, "access"));
    return real ? real(path, mode) : -1;
}

// ---- configuration store ----

KXPlatformInfo::KXPlatformInfo() {}
KXPlatformInfo::~KXPlatformInfo() {}

std::string KXPlatformInfo::getSectionName(const char* name, const char* sub) {
    if (!Host::get().quiet) {
        Host::get().configCalls.push_back({"getSectionName", name ? name : "", sub == nullptr, sub ? sub : "", 0});
    }
    return kxplatform::sectionName(name, sub);
}

int KXPlatformInfo::getString(const char* section, const char* key, char* buffer, int size) {
    Host& h = Host::get();
    if (!h.quiet) {
        h.configCalls.push_back({"getString", section ? section : "", false, key ? key : "", size,
                                 std::string(buffer, size > 0 ? static_cast<size_t>(size) : 0)});
    }
    auto s = h.strings.find(section ? section : "");
    if (s == h.strings.end()) return 0;
    auto v = s->second.find(key ? key : "");
    if (v == s->second.end() || static_cast<int>(v->second.size()) >= size) return 0;
    std::memcpy(buffer, v->second.c_str(), v->second.size() + 1);
    return 1;
}

bool KXPlatformInfo::getRegInt(const char* section, const char* key, int* value) {
    Host& h = Host::get();
    if (!h.quiet) h.configCalls.push_back({"getRegInt", section ? section : "", false, key ? key : "", 0});
    auto s = h.ints.find(section ? section : "");
    if (s == h.ints.end()) return false;
    auto v = s->second.find(key ? key : "");
    if (v == s->second.end()) return false;
    *value = v->second;
    return true;
}

void KXPlatformInfo::setConfigFile(const char*) {}
std::string KXPlatformInfo::configFile() {
    return "(fakehost)";
}

// ---- device tree: the lookups (KxDevice and CWuError are the platform core's) ----

namespace {
// The bottom disks of `name`'s stack, in script order, each once (a loop ends at the depth bound).
void BottomDisks(const std::string& name, std::vector<std::string>& disks, int depth) {
    const Host& h = Host::get();
    auto it = h.devices.find(name);
    if (it == h.devices.end() || depth > 8) return;
    for (const std::string& child : it->second.children) {
        auto c = h.devices.find(child);
        std::string disk = child;
        if (c != h.devices.end() && !c->second.children.empty()) {
            BottomDisks(child, disks, depth + 1);
            continue;
        }
        if (c != h.devices.end() && c->second.hasParent && !c->second.parent.empty()) disk = c->second.parent;
        if (std::find(disks.begin(), disks.end(), disk) == disks.end()) disks.push_back(disk);
    }
}

SP<KxDevice> MakeNode(const std::string& name) {
    std::vector<std::string> disks;
    BottomDisks(name, disks, 0);
    std::list<SP<KxDevice>> children;
    for (const std::string& disk : disks) {
        children.push_back(SP<KxDevice>(std::make_shared<KxDevice>(disk, std::list<SP<KxDevice>>())));
    }
    return SP<KxDevice>(std::make_shared<KxDevice>(name, std::move(children)));
}
}  // namespace

SP<KxDevice> KxDeviceTree::getDevice(const char* device, CWuError* error) {
    Host& h = Host::get();
    h.treeCalls.push_back(std::string("getDevice:") + device);
    if (!h.devices.count(device)) {
        SP<KxDevice> node = h.storage.deviceNode(device, false);
        if (node.isNull() && error) error->set(2, "no such device");
        return node;
    }
    return MakeNode(device);
}

SP<KxDevice> KxDeviceTree::getParentDevice(const char* device, CWuError* error) {
    Host& h = Host::get();
    h.treeCalls.push_back(std::string("getParentDevice:") + device);
    auto it = h.devices.find(device);
    if (it == h.devices.end() && !h.storage.deviceNode(device, true).isNull())
        return h.storage.deviceNode(device, true);
    if (it == h.devices.end() || !it->second.hasParent) {
        if (error) error->set(2, "no parent");
        return SP<KxDevice>();
    }
    return MakeNode(it->second.parent.empty() ? std::string(device) : it->second.parent);
}

bool KxDeviceTree::getIscsiTargetName(const char* disk, std::string& targetName, CWuError* error) {
    Host& h = Host::get();
    h.treeCalls.push_back(std::string("getIscsiTargetName:") + disk);
    targetName.clear();
    if (!h.sysfsAnswers) {
        if (error) error->set(2, "no iSCSI session class");
        return false;
    }
    auto it = h.kernelTargets.find(disk);
    if (it != h.kernelTargets.end()) targetName = it->second;
    return true;
}

int KxDeviceTree::getIscsiSessionCount(CWuError* error) {
    Host& h = Host::get();
    h.treeCalls.push_back("getIscsiSessionCount");
    if (h.kernelSessions < 0 && error) error->set(2, "no sysfs");
    return h.kernelSessions;
}

// ---- host lock ----

namespace {
std::string ScopeOf(const std::string& target) {
    return target.empty() ? "*" : target;
}

KxHostLock::Status Answer(const char* call, const std::string& target, bool& held, std::string& answer) {
    Host& h = Host::get();
    if (!h.quiet) h.lockCalls.push_back(call);
    if (!h.quiet && std::string(call) == "tryTake") h.lockScopes.push_back(ScopeOf(target));
    KxHostLock::Status status = KxHostLock::Held;
    if (!h.lockAnswers.empty()) {
        status = static_cast<KxHostLock::Status>(h.lockAnswers.front());
        h.lockAnswers.erase(h.lockAnswers.begin());
    }
    if (status == KxHostLock::Held) {
        held = h.lockHeld = true;
        h.lockScope = ScopeOf(target);
    }
    answer = h.lockBusyOnTarget && !target.empty() ? KxHostLock::targetPath(target) : KxHostLock::path();
    return status;
}
}  // namespace

KxHostLock::KxHostLock() = default;
KxHostLock::KxHostLock(std::string target) : m_target(std::move(target)) {}
KxHostLock::~KxHostLock() {
    (void)m_fd;  // the double holds no file and never nests
    (void)m_targetFd;
    (void)m_nested;
    release();
}
KxHostLock::Status KxHostLock::tryTake(std::string& why) {
    why = Host::get().lockWhy;
    return Answer("tryTake", m_target, m_held, m_answer);
}
KxHostLock::Status KxHostLock::take(std::string& why, int) {
    why = Host::get().lockWhy;
    return Answer("take", m_target, m_held, m_answer);
}
void KxHostLock::release() {
    if (!m_held) return;
    m_held = false;
    Host& h = Host::get();
    h.lockHeld = false;
    h.lockScope.clear();
    if (!h.quiet) h.lockCalls.push_back("release");
}
bool KxHostLock::narrowTo(const std::string& target) {
    Host& h = Host::get();
    if (!m_held || !m_target.empty() || target.empty()) return false;
    if (!h.quiet) h.lockCalls.push_back("narrowTo");
    if (h.lockNarrowRefused) return false;
    if (!h.quiet) h.lockScopes.push_back(target);
    m_target = target;
    h.lockScope = target;
    return true;
}
std::string KxHostLock::path() {
    return "/run/lock/kxiscsi/node-db.lock";
}
std::string KxHostLock::targetPath(const std::string& target) {
    return "/run/lock/kxiscsi/targets/" + target + ".lock";
}

// ---- sleep ----

int WUSLEEP_InTeRnAl(int milliseconds, const char* file, int line) {
    Host::get().sleeps.push_back({milliseconds, file ? file : "", line});
    return 0;
}

// ---- a shell's view of a command line ----

namespace fakehost {

std::vector<std::string> ShellWords(const std::string& commandLine) {
    // The program path becomes the function's first argument, so it is reported like the rest.
    const std::string script =
        "kxwords() { for a in \"$@\"; do printf '%s:%s|' \"${#a}\" \"$a\"; done; }; kxwords " + commandLine;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {"<sh: pipe failed>"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {"LC_ALL=C", "PATH=/usr/bin:/bin", nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string output;
    if (spawned == 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output.append(chunk, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    if (spawned != 0) return {"<sh: cannot start /bin/sh>"};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

    std::vector<std::string> words;
    size_t at = 0;
    while (at < output.size()) {
        const size_t colon = output.find(':', at);
        if (colon == std::string::npos) break;
        const size_t length = std::stoul(output.substr(at, colon - at));
        if (colon + 1 + length >= output.size() || output[colon + 1 + length] != '|') break;
        words.push_back(output.substr(colon + 1, length));
        at = colon + 2 + length;
    }
    if (at != output.size()) words.push_back("<sh: unreadable output>");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) words.push_back("<sh: exit " + std::to_string(status) + ">");
    return words;
}

}  // namespace fakehost

// ---- the host's boot files: the scripted texts through the platform core's own readers ----

int KxHostConfig::fstab(std::vector<KxFstabEntry>& entries) {
    const fakehost::Host& h = fakehost::Host::get();
    entries = h.fstabError == 0 ? kxplatform::parseFstab(h.fstabText) : std::vector<KxFstabEntry>();
    return h.fstabError;
}

int KxHostConfig::initiatorNames(std::vector<std::string>& names) {
    const fakehost::Host& h = fakehost::Host::get();
    names =
        h.initiatorNameError == 0 ? kxplatform::parseInitiatorNames(h.initiatorNameText) : std::vector<std::string>();
    return h.initiatorNameError;
}

bool KxHostConfig::systemdRuns() {
    return fakehost::Host::get().systemdRuns;
}
