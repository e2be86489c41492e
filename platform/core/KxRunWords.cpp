// What the runner says about a run: the names of signals and a command line fit to be shown.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformCore.h"

namespace kxplatform {

namespace {

bool plainWord(std::string_view word) {
    static constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    return !word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos;
}

// The plug-in's quoting of a value (a word of the plain set as it is, else single-quoted), so a
// shown line reads exactly as the line the plug-in logged.
std::string quoted(std::string_view word) {
    if (plainWord(word)) return std::string(word);
    std::string q = "'";
    for (char c : word) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

bool namesPassword(std::string_view name) {
    return lowerAscii(name).find("password") != std::string::npos;
}

}  // namespace

std::string signalName(int signal) {
    static const struct {
        int number;
        const char* name;
    } kNames[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
        {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
        {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGPROF, "SIGPROF"},
        {SIGSYS, "SIGSYS"},
    };
    for (const auto& entry : kNames) {
        if (entry.number == signal) return entry.name;
    }
    return "signal " + std::to_string(signal);
}

std::string shownCommand(const std::vector<std::string>& argv) {
    std::string line;
    bool passwordNamed = false;  // the word before was --name=...password... (or -n and such a name)
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string_view word = argv[i];
        if (passwordNamed && word.substr(0, 8) == "--value=") {
            passwordNamed = false;
            continue;
        }
        if (passwordNamed && word == "-v") {
            ++i;  // the value is the next word
            passwordNamed = false;
            continue;
        }
        passwordNamed = (word.substr(0, 7) == "--name=" && namesPassword(word.substr(7))) ||
                        (word == "-n" && i + 1 < argv.size() && namesPassword(argv[i + 1]));
        if (word == "-n" && passwordNamed) {
            // The name itself is shown; the value after it is what is left out.
            if (!line.empty()) line += ' ';
            line += "-n " + quoted(argv[++i]);
            continue;
        }
        if (!line.empty()) line += ' ';
        line += quoted(word);
    }
    return line;
}

}  // namespace kxplatform
