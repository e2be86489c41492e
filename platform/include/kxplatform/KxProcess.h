// The host's command runner.
#pragma once

#include <string>

#include "KxPlatformExport.h"

class KXPLATFORM_API KxProcess {
public:
    // Runs one program and waits for it.
    //
    // `commandLine` is an absolute program path followed by its arguments. It is split into an
    // argument vector by POSIX shell quoting rules, quote removal only: blanks, tabs and newlines
    // separate words; '...' keeps everything literally; "..." keeps everything but \" \\ \$ \` and
    // \newline; a backslash outside quotes escapes the next character. Nothing is expanded, globbed
    // or redirected, and ; | & < > $ ` ( ) # are ordinary characters. No shell is ever started, so a
    // value quoted with single quotes always reaches the program as exactly one argument
    // (kxplatform::splitCommandLine in KxCommandLine.h is the splitter). A program path that is
    // not absolute is refused; so is a line with an unterminated quote or a trailing backslash.
    //
    // The program is started with posix_spawn, stdin from /dev/null, no descriptors inherited
    // besides its stdout and stderr pipes, and LC_ALL=C in its environment. Both streams are read
    // together (poll), so a child writing megabytes to either one never blocks.
    //
    // `out` and `err`, when not null, are replaced by what the program wrote to stdout and stderr
    // (or, when `mergeOutput` is true, `out` receives both streams in arrival order and `err` is
    // left empty but for the runner's own lines below). On a failure to start, `err` holds the
    // reason ("cannot run /no/such: No such file or directory").
    //
    // `timeoutSeconds`: 0 means the host-wide default (setDefaultTimeout; none unless set), a
    // negative value means none. On expiry the program gets SIGTERM, then SIGKILL after a grace of
    // 2 s; the result is non-zero and `err` ends with the line "PROGRAM timed out after N s".
    // Without a timeout the call returns once the program has exited and both streams are closed.
    //
    // Thread-safe. Throws nothing but std::bad_alloc (the program is then killed and reaped).
    //
    // Returns 0 only when the program ran and exited with status 0. Otherwise non-zero: the exit
    // status, 128 + signal number for a program killed by a signal, or -1 when it could not be
    // started or the command line could not be split.
    static int system(const char* commandLine, std::string* out, std::string* err, int timeoutSeconds,
                      bool mergeOutput);

    // Host-wide timeout for calls that pass 0; 0 means none. Set by the host at start-up.
    static void setDefaultTimeout(int seconds);
    static int defaultTimeout();
};
