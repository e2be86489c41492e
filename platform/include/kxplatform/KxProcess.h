// The host's command runner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformExport.h"

// How one call of KxProcess::system ended, as the host's record of its runs keeps it.
struct KxRunRecord {
    enum Ending {
        NotStarted,  // refused (no such program, a line that cannot be split, the host stopping)
        Exited,      // the program exited; `code` is its exit status
        Killed,      // a signal ended it; `code` is the signal number
        Unknown,     // it ran, but could not be waited for (a host that reaps its children itself)
    };
    enum Stop {
        NoStop,         // it ended by itself
        TimedOut,       // its time ran out and its process group was ended
        HostStopping,   // the host began to stop (KxProcess::beginStop) and its group was ended
        TooMuchOutput,  // it printed more than the host's bound (setMaxOutputMiB): its group was
                        // ended (if it had not exited yet) and its output dropped
    };

    unsigned long long sequence = 0;  // 1 for the process's first run, counting up
    // The command line as a log shows it: as its maker labelled the run (KxProcess::labelNextRun),
    // else the program and its arguments, each quoted the way the plug-in quotes a value; every
    // secret the label names is masked in it ("********").
    std::string command;
    // The program's path as it was to be started, the first word of the line ("/sbin/iscsiadm");
    // empty when the line was null, empty or could not be split.
    std::string program;
    int result = -1;  // what system() returned
    Ending ending = NotStarted;
    int code = 0;
    Stop stop = NoStop;
    // In words: "exited 0", "exited 24", "killed by SIGKILL", "not started: <why>", with
    // ", after it timed out after 180 s", ", stopped because the host is stopping" or
    // ", stopped after it printed more than 512 MiB" after it.
    std::string how;
    // The thread that made the run (its kernel thread id), so that a caller on one thread of a
    // busy host finds its own runs among the others'.
    unsigned long long thread = 0;
    // What a run that did not succeed wrote to stderr (with the runner's own lines about how it
    // ended), every secret its label names masked; at most kErrorTextKept bytes of it, the rest
    // cut. Empty for a run that succeeded.
    std::string errorText;
    static constexpr std::size_t kErrorTextKept = 64 * 1024;
};

// How the record of a run shows it (KxProcess::labelNextRun): what its maker knows and the
// runner cannot, since the runner sees only words.
struct KxRunLabel {
    // The command line as its maker logs it (a password update without its value); empty: the
    // line's own words.
    std::string shown;
    // The secrets that the run's line or its output may hold: masked in the record's command and
    // error text. The text they view must stay valid until that run has returned.
    std::vector<std::string_view> secrets;
};

// What a run wrote to its stdout, left where the runner captured it instead of copied into a
// string (KxProcess::systemCaptured): a read-only mapping of the capture, sealed against every
// further write, shrink and growth first (a memfd, Linux 3.17 on), so that no process the tool
// left behind can change or cut what is read; where the capture cannot be sealed, a copy held
// here. Released when the object goes.
class KXPLATFORM_API KxCapturedOutput {
public:
    KxCapturedOutput() = default;
    ~KxCapturedOutput();
    KxCapturedOutput(KxCapturedOutput&& other) noexcept;
    KxCapturedOutput& operator=(KxCapturedOutput&& other) noexcept;
    KxCapturedOutput(const KxCapturedOutput&) = delete;
    KxCapturedOutput& operator=(const KxCapturedOutput&) = delete;

    std::string_view text() const { return m_data != nullptr ? std::string_view(m_data, m_size) : m_copy; }
    // Holds `text` itself (the runner's way where it cannot seal, and a host's own runner's).
    void assign(std::string text);
    // Holds the `size` bytes of a read-only mapping at `data`, which it unmaps when it goes (the
    // runner's).
    void adoptMapping(const char* data, std::size_t size);
    void clear();

private:
    const char* m_data = nullptr;
    std::size_t m_size = 0;
    std::string m_copy;
};

class KXPLATFORM_API KxProcess {
public:
    // The bound of a run that passes 0 while the host has not set another (setDefaultTimeout).
    static constexpr int kBuiltInTimeoutSeconds = 180;
    // What a stopped program gets between SIGTERM and SIGKILL.
    static constexpr int kGraceSeconds = 2;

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
    // The program is started with posix_spawn in a process group of its own, stdin from
    // /dev/null, LC_ALL=C in its environment, and no descriptors of ours besides its stdout and
    // stderr and, while this thread holds the host lock (KxHostLock.h), that lock's descriptor
    // as descriptor 3 and a target's lock held with it as descriptor 4: so the lock lasts while
    // the program runs, even when this process is killed.
    // Its output goes into memory that no write can fail on (a memfd, or an unlinked temporary
    // file where the kernel has none), never a pipe: a program whose caller is gone finishes its
    // work instead of dying of SIGPIPE at its next write. The call returns when the program
    // itself has exited; a process it left behind does not hold it up.
    //
    // `out` and `err`, when not null, are replaced by what the program wrote to stdout and stderr
    // (or, when `mergeOutput` is true, `out` receives both streams in the order written and `err`
    // is left empty but for the runner's own lines below). A null stream goes to /dev/null.
    //
    // `timeoutSeconds`: 0 means the host-wide default (setDefaultTimeout), a negative value
    // means none. On expiry the program's whole process group gets SIGTERM, then SIGKILL after
    // kGraceSeconds; the result is non-zero and `err` gets the line "PROGRAM timed out after N s".
    //
    // What a program prints is bounded (setMaxOutputMiB): once its stdout and stderr together hold
    // more than that, its process group is ended as on a timeout (SIGKILL at once if it goes on
    // printing), neither stream is kept (`out` is empty, `err` holds only the runner's lines
    // below), the result is non-zero and `err` gets the line "PROGRAM printed more than N MiB:
    // stopped". The memory a run takes stays within about twice the bound.
    //
    // Every run that does not succeed ends `err` with how it ended: the line "PROGRAM exited N"
    // or "PROGRAM killed by SIGX". A run of iscsiadm that was stopped also gets the line
    // "iscsiadm may have left its node-database lock /run/lock/iscsi/lock.write; it is safe to
    // remove only while no iscsiadm runs" (with the lock directory this host's iscsiadm uses).
    // On a failure to start, `err` holds the reason alone ("cannot run /no/such: No such file or
    // directory").
    //
    // Thread-safe. Throws nothing but std::bad_alloc (the program is then killed and reaped).
    //
    // Returns 0 only when the program ran and exited with status 0. Otherwise non-zero: the exit
    // status, 128 + signal number for a program killed by a signal or stopped, or -1 when it
    // could not be started or the command line could not be split.
    static int system(const char* commandLine, std::string* out, std::string* err, int timeoutSeconds,
                      bool mergeOutput);
    // system() with stdout kept in `out` where the runner captured it, not copied into a string
    // (no merged output): for a report whose reader takes a string_view, which then costs no
    // second set of fresh pages. What `out` held before is released first.
    static int systemCaptured(const char* commandLine, KxCapturedOutput& out, std::string* err, int timeoutSeconds);

    // Host-wide timeout for calls that pass 0: `seconds` > 0 sets it, 0 (or less) turns the
    // bound off. kBuiltInTimeoutSeconds until the host sets it.
    static void setDefaultTimeout(int seconds);
    static int defaultTimeout();

    // Host-wide bound on what one run may print, stdout and stderr together, in MiB: `mib` > 0
    // sets it, 0 (or less) turns it off. kBuiltInMaxOutputMiB until the host sets it: far past
    // any real host's report (about 400,000 sessions' session report), but it keeps a tool that
    // prints without end from taking the host's memory.
    static constexpr int kBuiltInMaxOutputMiB = 512;
    static void setMaxOutputMiB(int mib);
    static int maxOutputMiB();

    // For a host that is being stopped (a signal handler may call these: they are
    // async-signal-safe). From the first call on no run starts ("cannot run PROGRAM: the host is
    // stopping"), the host's sleep returns at once (WuSleep.h) and a wait for the host lock ends;
    // a program that runs now may go on for `finishSeconds` more and is then stopped as on a
    // timeout (0: at once). A later call can only shorten that time. There is no way back.
    static void beginStop(int finishSeconds);
    static bool stopping();
    // How many calls of system() may start a program or have one running now (async-signal-safe).
    // Once stopping() is true it only goes down: 0 then means that no program of this process
    // runs or will start, and a host that has to end at once may go.
    static unsigned runningPrograms();

    // The record of the runs this process made, oldest first: those whose sequence is greater
    // than `after`, of the last kRunsKept runs. A host reads it to tell which steps of an
    // operation ran and how each one ended.
    static constexpr unsigned kRunsKept = 256;
    static std::vector<KxRunRecord> runs(unsigned long long after = 0);
    // The mark to take before an operation, for runs() and failedRun() after it: the sequence of
    // the latest run so far (0 before the first).
    static unsigned long long runMark();
    // The run that tells why an operation failed: of the calling thread's runs after `mark` that
    // did not succeed (result non-zero), and of those only the runs of `program` when it is not
    // null, the last one, or the first when `first` (an operation whose later runs are fallbacks
    // of the first). Nothing when there is none.
    static std::optional<KxRunRecord> failedRun(unsigned long long mark, const char* program = nullptr,
                                                bool first = false);
    // What KxRunRecord::thread holds for the runs of the calling thread.
    static unsigned long long thisThread();

    // How the next run of the calling thread is to be recorded: the runner takes the label when
    // that run starts (a later label replaces one not taken yet). The `err` the caller gets back is
    // not masked: it is the caller's to mask before it shows it.
    static void labelNextRun(KxRunLabel label);
};
