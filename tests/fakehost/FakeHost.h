// The recording test double of every host service. Unit tests link the plug-in's objects against
// it instead of libKxPlatform: it scripts each tool run, records every log line, scope, sleep and
// configuration read, sets the OS identity, holds a device tree in memory, and decides which tool
// paths exist.
//
//   fakehost::Host& h = fakehost::Host::reset();
//   h.expectRun("/sbin/iscsiadm -m session -P3", 0, reportText);
//   ... call the plug-in ...
//   EXPECT_TRUE(h.allRunsConsumed());
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kxplatform/KxProcess.h>

#include "FakeStorage.h"

namespace fakehost {

struct LogRecord {
    std::string tag;
    int level = 0;  // the level given; 0 for the level-less Debug call
    bool levelLess = false;
    bool hasLogging = false;
    long long logging = 0;
    std::string text;  // the formatted message
};

struct Run {
    std::string command;
    int timeout = 0;
    bool mergeOutput = false;
    bool underLock = false;  // a KxHostLock held it
    std::string lockScope;   // which: "*" for the whole node database's, else a target's
};

struct ScriptedRun {
    std::string command;  // the exact command line expected
    int result = 0;
    std::string out;
    std::string err;
    bool throws = false;          // the runner raises std::bad_alloc instead of answering
    std::function<void()> after;  // what the run did to the host (a logoff takes its session away)
    // How the host's record of runs says it ended: by itself, or stopped (a timeout, the host
    // stopping) with the signal in `result` less 128.
    KxRunRecord::Stop stop = KxRunRecord::NoStop;
};

struct SleepCall {
    int duration = 0;
    std::string file;
    int line = 0;
};

struct ConfigCall {
    std::string what;     // "getSectionName", "getString", "getRegInt"
    std::string section;  // or the name given to getSectionName
    bool subIsNull = false;
    std::string key;  // or the sub given to getSectionName
    int size = 0;
    std::string bufferAtCall = {};  // getString: the `size` bytes of the buffer as the store found them
};

// A device of the in-memory tree. As the real tree does, the double gives a device the whole
// disks at the bottom of its stack as children: a child that has children of its own stands for
// them, one with a parent (a partition) for that parent, each disk once, in the order scripted
// (the real tree sorts; the double keeps the script's order so a test sees the plug-in keep it).
struct DeviceNode {
    std::vector<std::string> children;  // names of the devices it is built on, in the tree's order
    bool hasParent = true;
    std::string parent;  // empty: the device itself
};

class Host {
public:
    // Clears all state and returns the double: a Red Hat 7 host with every tool present.
    static Host& reset();
    static Host& get();

    // Tool runs are answered in the order scripted. A run that does not match the next scripted
    // command is recorded in unexpectedRuns and fails with result 127.
    ScriptedRun& expectRun(std::string command, int result, std::string out = "", std::string err = "");
    // The run of `command` raises std::bad_alloc, the one exception the runner's contract allows.
    void expectRunThrows(std::string command);
    bool allRunsConsumed() const { return nextRun == scripted.size() && unexpectedRuns.empty(); }

    // Assertion helpers over the recorded log.
    bool logged(const std::string& text) const;
    const LogRecord* find(const std::string& text) const;

    // The result of a run that matches no scripted command (it is still kept in unexpectedRuns).
    int unscriptedResult = 127;

    std::deque<ScriptedRun> scripted;  // a deque: expectRun's reference stays valid
    size_t nextRun = 0;
    std::vector<Run> runs;
    std::vector<std::string> unexpectedRuns;

    std::vector<LogRecord> log;
    std::vector<std::string> scopes;  // "focus+", "setFocus:<text>", "log+", "log-", "focus-", "debug+", "debug-"
    std::string focusText = "host-focus";

    int osType = 1;
    int osVersion = 7;
    int detectCalls = 0;

    std::set<std::string> presentTools{"/sbin/iscsiadm",   "/usr/sbin/ehcmcli",  "/sbin/dmsetup",   "/sbin/multipath",
                                       "/sbin/multipathd", "/usr/bin/systemctl", "/sbin/chkconfig", "/sbin/runlevel"};
    std::vector<std::string> accessCalls;

    // Configuration store: strings[section][key], ints[section][key].
    std::map<std::string, std::map<std::string, std::string>> strings;
    std::map<std::string, std::map<std::string, int>> ints;
    std::vector<ConfigCall> configCalls;

    std::map<std::string, DeviceNode> devices;
    // "getDevice:<name>", "getParentDevice:<name>", "getIscsiTargetName:<name>",
    // "getIscsiSessionCount"
    std::vector<std::string> treeCalls;
    // What sysfs says of iSCSI sessions. Unless sysfsAnswers, getIscsiTargetName cannot answer
    // (a kernel without those entries); with it, a disk is attached through a session of the
    // target kernelTargets names, or through none when it is not there.
    bool sysfsAnswers = false;
    std::map<std::string, std::string> kernelTargets;
    int kernelSessions = -1;  // getIscsiSessionCount's answer

    std::vector<SleepCall> sleeps;

    // The host's boot files (KxHostConfig): each text as the file holds it, parsed by the
    // platform core's own readers; an errno value in place of a file that cannot be read (ENOENT:
    // there is none).
    std::string fstabText;
    int fstabError = 0;
    std::string initiatorNameText = "InitiatorName=iqn.1994-05.com.redhat:fakehost\n";
    int initiatorNameError = 0;
    bool systemdRuns = true;

    FakeStorage storage;  // the storage tree (FakeStorage.h)

    // Host lock: "tryTake", "take", "release" and "narrowTo" as the plug-in calls them, and in
    // lockScopes the scope of each tryTake and of each narrowTo that the double granted (the
    // target's name; "*" for the whole node database). Each tryTake and take answers the next of
    // lockAnswers (a KxHostLock::Status), Held once they are used up; a refusal carries lockWhy.
    // Each answer is about the host's lock file, or with lockBusyOnTarget (for a target's lock)
    // about the target's (the one waited for, or refused). narrowTo succeeds unless lockNarrowRefused.
    std::vector<std::string> lockCalls;
    std::vector<std::string> lockScopes;
    std::vector<int> lockAnswers;
    std::string lockWhy = "fakehost: refused";
    bool lockBusyOnTarget = false;
    bool lockNarrowRefused = false;
    bool lockHeld = false;
    std::string lockScope;  // what is held now: "*", a target, or "" for nothing

    // When true the double keeps no log line (and formats none), no scope and no configuration
    // read: fuzz runs and benchmarks make millions of calls whose records nobody reads.
    bool quiet = false;
};

// The words that a POSIX shell makes of `commandLine`, as a shell-based host runner would hand them
// to the program: /bin/sh (LC_ALL=C) runs the line with a shell function in place of the program,
// which prints each argument length-prefixed, so values holding line breaks, brackets or blanks
// read back whole. A shell failure is reported as a last word "<sh: ...>". Use it only on lines
// whose values are harmless should a quoting fault let the shell act on them.
std::vector<std::string> ShellWords(const std::string& commandLine);

}  // namespace fakehost
