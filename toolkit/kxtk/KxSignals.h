// The names of the signals a tool can be ended by, one table both ways.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace kxtk {

struct SignalName {
    int number;
    const char* name;
};

// The standard signals of Linux (the real-time ones have no names of their own).
inline constexpr SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGPROF, "SIGPROF"},
    {SIGSYS, "SIGSYS"},
};

// "SIGTERM" for SIGTERM and so on; null for a number without a name in the table.
inline const char* signalName(int number) {
    for (const SignalName& entry : kSignalNames) {
        if (entry.number == number) return entry.name;
    }
    return nullptr;
}

// signalName's text, or "signal N" for a number without a name, as the runner and kxiscsi say it.
inline std::string signalText(int number) {
    if (const char* name = signalName(number)) return name;
    return "signal " + std::to_string(number);
}

// The number of a signal by its name ("SIGKILL" -> 9); 0, which no signal has, for any other text.
inline int signalNumber(std::string_view name) {
    for (const SignalName& entry : kSignalNames) {
        if (name == entry.name) return entry.number;
    }
    return 0;
}

}  // namespace kxtk
