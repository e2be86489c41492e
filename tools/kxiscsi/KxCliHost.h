// kxiscsi's side of the host: the host services' settings of a run, the CHAP passwords, and the
// loaded plug-in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class KxISCSI;
class EvDebugFileInstance;

namespace kxcli {

struct Invocation;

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
    // path is none), a command_timeout that is neither a number of seconds nor "off", a
    // max_output_mib that is neither a number of MiB above 0 nor "off", or a replacement_timeout
    // that is no number of seconds from 1 to 604800.
    bool apply(const Invocation& inv, std::string& why);
    // The errno value of the first log record that could not be written, 0 while none.
    int logWriteError() const;
    // What apply() found that does not stop the run but is not as the administrator meant it: a
    // key of the configuration that nothing reads (misspelt, in another section, outside any),
    // with the file and the line.
    const std::vector<std::string>& warnings() const;
    // The configuration's replacement_timeout in seconds, attach's default; 0 where it has none.
    int replacementTimeout() const { return m_replacementTimeout; }

private:
    std::unique_ptr<EvDebugFileInstance> m_sink;
    std::vector<std::string> m_warnings;
    int m_replacementTimeout = 0;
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

// Reads each password that `inv` points at (a file or stdin), for every account given with its
// user; true and nothing read where none is. A password file that its group or every user may
// read is told in `warnings`.
bool readSecrets(const Invocation& inv, Secrets& secrets, std::string& why,
                 std::vector<std::string>* warnings = nullptr);

// The loaded plug-in and its instance. The library stays loaded until the process ends. What
// kxiscsi calls of it goes through PluginApi (KxCliPluginApi.h).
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
    // The plug-in's exported `name`, null where it has none.
    void* symbol(const char* name) const;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    void* m_handle = nullptr;
    KxISCSI* m_instance = nullptr;
};

// Where the plug-in is looked for when no --plugin is given, most specific first: beside the
// program in the install (and build) tree, for a program in `exeDir`.
std::vector<std::string> pluginCandidates(const std::string& exeDir);

}  // namespace kxcli
