// kxiscsi's side of the host: log and configuration settings, the CHAP passwords, the plug-in.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <system_error>

#include "KxCliHost.h"

#include "KxCliOptions.h"
#include "KxPlatformCore.h"
#include "kxiscsi/KxISCSI.h"
#include "kxplatform/EvDebug.h"
#include "kxplatform/KXPlatformInfo.h"
#include "kxplatform/KxProcess.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

#ifndef KXISCSI_INSTALL_LIBDIR
#define KXISCSI_INSTALL_LIBDIR "lib"
#endif

namespace kxcli {
namespace {

using kxplatform::errnoText;

const char* const kPluginName = "libKxISCSI.so.1";

// Echo off while a password is typed at a terminal; restored on every path. `what` names the
// password in the prompt.
class NoEcho {
public:
    NoEcho(int fd, const std::string& what) : m_fd(fd) {
        if (!isatty(fd) || tcgetattr(fd, &m_saved) != 0) return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        m_active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        if (!m_active) return;
        std::string prompt = what + ": ";
        prompt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt[0])));
        std::fputs(prompt.c_str(), stderr);
    }
    ~NoEcho() {
        if (!m_active) return;
        tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        std::fputs("\n", stderr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
};

// command_timeout: "off" (or 0) is no bound, a whole number of seconds sets it.
std::optional<int> timeoutSeconds(const std::string& value) {
    if (value == "off") return 0;
    return kxtk::decimal<int>(value, {kxtk::Extent::Whole, false, 9});
}

// max_output_mib: "off" is no bound, a whole number of MiB above 0 sets it.
std::optional<int> outputMiB(const std::string& value) {
    if (value == "off") return 0;
    const std::optional<int> mib = timeoutSeconds(value);
    if (!mib || *mib == 0) return {};
    return mib;
}

// The first `limit` bytes of the file at `path`; false where it cannot be read.
bool readSmallFile(const char* path, std::size_t limit, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    text.assign(limit, '\0');
    file.read(&text[0], static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return !file.bad();
}

// What the release files say this system is, as the plug-in's OS gate read them (detectOSType:
// /etc/os-release, else /usr/lib/os-release, and /etc/redhat-release where neither names a
// system): os-release's ID and VERSION_ID lines as they are written, or redhat-release's line.
std::string systemAsRead() {
    constexpr std::size_t kMost = 64 * 1024;
    std::string text;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (!readSmallFile(path, kMost, text)) continue;
        // The last of a key's lines counts, as in a shell.
        std::string id, version;
        kxtk::forEachLine(text, [&](std::string_view line) {
            line = kxtk::trim(line);
            if (kxtk::startsWith(line, "ID=")) id = kxtk::shownText(line.substr(0, 80));
            if (kxtk::startsWith(line, "VERSION_ID=")) version = kxtk::shownText(line.substr(0, 80));
        });
        if (!id.empty()) return std::string(path) + " says " + id + (version.empty() ? "" : ", " + version);
        break;
    }
    if (readSmallFile("/etc/redhat-release", kMost, text)) {
        const std::string_view line = kxtk::trim(std::string_view(text).substr(0, text.find('\n')));
        return "/etc/redhat-release says \"" + kxtk::shownText(line.substr(0, 120)) + "\"";
    }
    return "neither /etc/os-release, /usr/lib/os-release nor /etc/redhat-release names it";
}

// The keys of the configuration that something reads, by section: kxiscsi's own and the
// plug-in's (README's table of keys).
const std::map<std::string, std::vector<std::string>>& knownKeys() {
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"kxiscsi", {"command_timeout", "max_output_mib", "replacement_timeout"}},
        {"~HostModule", {"nRetryCounter"}},
        {"HostModule", {"VolumeKey", "TargetIQNKey", "MPIODeviceKey"}},
    };
    return keys;
}

// What is wrong with a key of the configuration that nothing reads: a misspelt key, one in
// another section than its own or above every section. Empty for a key that is read.
std::string unreadKey(const KXPlatformInfo::Key& key) {
    const auto& known = knownKeys();
    const auto section = known.find(key.section);
    if (section != known.end() &&
        std::find(section->second.begin(), section->second.end(), key.name) != section->second.end())
        return std::string();
    // Where the key belongs, if anywhere.
    std::string home;
    for (const auto& [name, keys] : known)
        if (std::find(keys.begin(), keys.end(), key.name) != keys.end()) home = name;
    const std::string where = key.section.empty() ? key.name : "[" + key.section + "] " + key.name;
    if (!home.empty())
        return where + (key.section.empty() ? " is outside any section" : " is not in its section") +
               ": it is read under [" + home + "] only";
    // A misspelt key: the nearest of its section's, or of all where its section is none.
    std::string text = where + (key.section.empty()      ? std::string(" is outside any section")
                                : section == known.end() ? ": no section [" + key.section + "] is read"
                                                         : ": no such key is read in [" + key.section + "]");
    std::string nearest, nearestHome;
    std::size_t best = 4;
    for (const auto& [name, keys] : known) {
        if (section != known.end() && name != key.section) continue;
        for (const std::string& candidate : keys) {
            const std::size_t distance = kxtk::editDistance(key.name, candidate);
            if (distance < best) {
                best = distance;
                nearest = candidate;
                nearestHome = name;
            }
        }
    }
    if (!nearest.empty())
        text += " (did you mean " + (section != known.end() ? nearest : "[" + nearestHome + "] " + nearest) + "?)";
    return text;
}

std::string directoryOfProgram() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    std::string exe(path, static_cast<std::size_t>(length));
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

HostSetup::HostSetup() = default;

HostSetup::~HostSetup() {
    if (m_sink) EvDebugFileInstance::setDefault(nullptr);
}

bool HostSetup::apply(const Invocation& inv, std::string& why) {
    EvDebug::setThreshold(inv.verbosity <= 0 ? -1 : inv.verbosity == 1 ? 0 : 2);
    if (!inv.logFile.empty()) {
        try {
            m_sink = std::make_unique<EvDebugFileInstance>(inv.logFile.c_str());
        } catch (const std::system_error& e) {
            why = std::string("cannot open the ") + e.what();  // "log file PATH: why"
            return false;
        }
        EvDebugFileInstance::setDefault(m_sink.get());
    }
    if (!inv.configFile.empty()) KXPlatformInfo::setConfigFile(inv.configFile.c_str());
    // A configuration that gives no values must not pass for none: the run would go on without
    // the settings the administrator made (its timeout among them).
    std::string problem;
    bool missing = false;
    if (!KXPlatformInfo::checkConfigFile(problem, &missing)) {
        why = "refusing to run: " + problem;
        return false;
    }
    const char* fromEnvironment = std::getenv("KXISCSI_CONFIG");
    const bool named = !inv.configFile.empty() || (fromEnvironment != nullptr && *fromEnvironment != '\0');
    if (missing && named) {
        why = "refusing to run: the configuration file " + KXPlatformInfo::configFile() + " does not exist";
        return false;
    }
    // A key that nothing reads is a setting that does not hold: the administrator is told.
    for (const KXPlatformInfo::Key& key : KXPlatformInfo::configKeys()) {
        const std::string unread = unreadKey(key);
        if (!unread.empty())
            m_warnings.push_back(KXPlatformInfo::configFile() + ": line " + std::to_string(key.line) + ": " + unread +
                                 "; it is ignored");
    }
    KXPlatformInfo config;
    char value[1024] = {};
    if (config.getString("kxiscsi", "command_timeout", value, sizeof value)) {
        const std::optional<int> seconds = timeoutSeconds(value);
        if (!seconds) {
            why = "refusing to run: " + KXPlatformInfo::configFile() + ": [kxiscsi] command_timeout = \"" + value +
                  "\" is neither a number of seconds nor off";
            return false;
        }
        KxProcess::setDefaultTimeout(*seconds);
    }
    if (config.getString("kxiscsi", "max_output_mib", value, sizeof value)) {
        const std::optional<int> mib = outputMiB(value);
        if (!mib) {
            why = "refusing to run: " + KXPlatformInfo::configFile() + ": [kxiscsi] max_output_mib = \"" + value +
                  "\" is neither a whole number of MiB above 0 nor off";
            return false;
        }
        KxProcess::setMaxOutputMiB(*mib);
    }
    if (config.getString("kxiscsi", "replacement_timeout", value, sizeof value)) {
        const std::optional<int> seconds = kxtk::decimal<int>(value, {kxtk::Extent::Whole, false, 9});
        if (!seconds || *seconds < 1 || *seconds > 604800) {
            why = "refusing to run: " + KXPlatformInfo::configFile() + ": [kxiscsi] replacement_timeout = \"" + value +
                  "\" is no number of seconds from 1 to 604800";
            return false;
        }
        m_replacementTimeout = *seconds;
    }
    return true;
}

const std::vector<std::string>& HostSetup::warnings() const {
    return m_warnings;
}

int HostSetup::logWriteError() const {
    return m_sink ? m_sink->writeError() : 0;
}

Secret::~Secret() {
    explicit_bzero(m_buffer, sizeof m_buffer);
}

bool Secret::readFirstLine(int fd, const char* what, const char* source, std::string& why) {
    // One byte beyond kMaxLength tells a line that is too long from one that just fits.
    std::size_t length = 0;
    bool newline = false;
    while (!newline && length < kMaxLength + 1) {
        ssize_t got = read(fd, m_buffer + length, kMaxLength + 1 - length);
        // A stop signal ends the wait for a password typed at a terminal.
        if (got < 0 && errno == EINTR && !KxProcess::stopping()) continue;
        if (got < 0) {
            int error = errno;
            explicit_bzero(m_buffer, sizeof m_buffer);
            why = std::string("cannot read the ") + what + " from " + source + ": " + errnoText(error);
            return false;
        }
        if (got == 0) break;
        void* end = std::memchr(m_buffer + length, '\n', static_cast<std::size_t>(got));
        length += static_cast<std::size_t>(got);
        if (end != nullptr) {
            length = static_cast<std::size_t>(static_cast<char*>(end) - m_buffer);
            newline = true;
        }
    }
    if (!newline && length > kMaxLength) {
        explicit_bzero(m_buffer, sizeof m_buffer);
        why = std::string("the ") + what + " in " + source + " is longer than " + std::to_string(kMaxLength) + " bytes";
        return false;
    }
    if (length > 0 && m_buffer[length - 1] == '\r') --length;
    // Whatever was read beyond the first line is not kept either.
    explicit_bzero(m_buffer + length, sizeof m_buffer - length);
    if (length == 0) {
        why = std::string("no ") + what + " in " + source + " (its first line is empty)";
        return false;
    }
    if (std::memchr(m_buffer, '\0', length) != nullptr) {
        explicit_bzero(m_buffer, sizeof m_buffer);
        why = std::string("the ") + what + " in " + source + " holds a NUL byte";
        return false;
    }
    return true;
}

bool readSecrets(const Invocation& inv, Secrets& secrets, std::string& why, std::vector<std::string>* warnings) {
    for (const ChapKind& kind : chapKinds()) {
        const ChapAccount& account = inv.*kind.account;
        if (!account.user) continue;
        Secret& secret = secrets.*kind.secret;
        if (account.passwordStdin) {
            NoEcho quiet(STDIN_FILENO, kind.what);
            if (!secret.readFirstLine(STDIN_FILENO, kind.what, "stdin", why)) return false;
            continue;
        }
        const int fd = open(account.passwordFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            why = "cannot open " + account.passwordFile + ": " + errnoText(errno);
            return false;
        }
        // A password that others may read is no secret any more; a pipe (/dev/fd/N) is the
        // caller's own.
        struct stat st {};
        if (warnings != nullptr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH))) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            warnings->push_back(std::string("the ") + kind.what + " file " + account.passwordFile + " can be read by " +
                                ((st.st_mode & S_IROTH) ? "every user" : "its group") + " (mode " + mode +
                                "): chmod 600 it");
        }
        const bool ok = secret.readFirstLine(fd, kind.what, account.passwordFile.c_str(), why);
        close(fd);
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> pluginCandidates(const std::string& exeDir) {
    std::vector<std::string> candidates;
    auto add = [&candidates](std::string path) {
        for (const std::string& known : candidates)
            if (known == path) return;
        candidates.push_back(std::move(path));
    };
    std::string libdir = KXISCSI_INSTALL_LIBDIR;
    if (!exeDir.empty()) {
        add(exeDir + "/../lib/" + kPluginName);
        if (!libdir.empty() && libdir[0] != '/') add(exeDir + "/../" + libdir + "/" + kPluginName);
    }
    if (!libdir.empty() && libdir[0] == '/') add(libdir + "/" + kPluginName);
    return candidates;
}

LoadedPlugin::~LoadedPlugin() {
    // The classes have no virtual destructor, and the inline destructor of KxISCSILinuxRedhat would
    // need the plug-in's virtual table at link time. That destructor is empty and the object owns
    // nothing but its storage, so releasing the storage is all that deleting it would do.
    // The library itself stays loaded: the process ends right after.
    ::operator delete(static_cast<void*>(m_instance));
}

void* LoadedPlugin::symbol(const char* name) const {
    return m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
}

bool LoadedPlugin::load(const std::string& path, std::string& why) {
    if (!path.empty()) {
        // A bare file name means the file here, not a search of the library path.
        m_path = path.find('/') == std::string::npos ? "./" + path : path;
    } else {
        // The first candidate that exists is the one meant; one that exists but does not load is
        // reported rather than passed over for another copy elsewhere.
        m_path = kPluginName;
        for (const std::string& candidate : pluginCandidates(directoryOfProgram())) {
            if (access(candidate.c_str(), F_OK) == 0) {
                m_path = candidate;
                break;
            }
        }
    }
    m_handle = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* error = dlerror();
        why = "cannot load the plug-in: " + std::string(error != nullptr ? error : m_path);
        return false;
    }
    using GetInstanceFn = KxISCSI* (*)();
    auto getInstance = reinterpret_cast<GetInstanceFn>(dlsym(m_handle, "GetInstance"));
    if (getInstance == nullptr) {
        why = "the plug-in " + m_path + " does not export GetInstance";
        return false;
    }
    m_instance = getInstance();
    if (m_instance == nullptr) {
        why = "this system is not supported (Red Hat family Linux 5 or later required): " + systemAsRead();
        return false;
    }
    return true;
}

}  // namespace kxcli
