// What the plug-in's unit tests share: the log as comparable lines, the checks of the logging
// value and of the scopes, and command-line splitting by our runner's rules and by a shell's.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "FakeHost.h"

#include <kxiscsi/KxISCSI.h>

#include <kxplatform/KxCommandLine.h>

namespace plugintest {

// A host application is no shell user: the next steps of the volume functions' own failures name
// no kxiscsi command and no flag (kxiscsi words its own advice).
inline void ExpectHostWording(const std::string& hint) {
    EXPECT_FALSE(hint.empty());
    EXPECT_THAT(hint, ::testing::Not(::testing::HasSubstr("kxiscsi")));
    EXPECT_THAT(hint, ::testing::Not(::testing::HasSubstr("--")));
}

// A logging value with bits in both halves and the sign bit, so a truncation or a lost cast shows.
constexpr unsigned long long kLogging = 0x8123456789abcdefULL;

// A fresh double, with it and its storage tree at hand (public: a table's lambdas reach them
// through the fixture).
class DoubleTest : public ::testing::Test {
protected:
    void SetUp() override { fakehost::Host::reset(); }

public:
    static fakehost::Host& h() { return fakehost::Host::get(); }
    static fakehost::FakeStorage& tree() { return h().storage; }
};

// What a logoff, a detach, a deletion and a status ask the firmware: `iscsiadm -m fw`, which on a
// host whose firmware names no boot target exits 21 with this line, in every release.
inline const std::string kFirmware = "/sbin/iscsiadm -m fw";
inline void ExpectNoFirmwareBoot() {
    fakehost::Host::get().expectRun(kFirmware, 21, "",
                                    "iscsiadm: Could not get list of targets from firmware. (err 21)\n");
}

// The first run the double was not told of, for the message of a failed allRunsConsumed().
inline std::string FirstUnexpectedRun() {
    const auto& runs = fakehost::Host::get().unexpectedRuns;
    return runs.empty() ? "" : runs[0];
}

// A fresh double and a Red Hat object whose logging value is kLogging.
class ObjectTest : public DoubleTest {
protected:
    void SetUp() override {
        DoubleTest::SetUp();
        unsigned long long value = kLogging;
        object.SetLogging(value);
    }
    KxISCSILinuxRedhat object;
};

struct Line {
    std::string tag;
    int level = 0;
    std::string text;
    bool operator==(const Line& other) const { return tag == other.tag && level == other.level && text == other.text; }
};

inline void PrintTo(const Line& line, std::ostream* os) {
    *os << "{" << line.tag << ", " << line.level << ", \"" << line.text << "\"}";
}

inline std::vector<Line> Lines() {
    std::vector<Line> lines;
    for (const auto& r : fakehost::Host::get().log) lines.push_back({r.tag, r.level, r.text});
    return lines;
}

// The lines of one tag, in order.
inline std::vector<Line> LinesOf(const std::string& tag) {
    std::vector<Line> lines;
    for (const auto& line : Lines()) {
        if (line.tag == tag) lines.push_back(line);
    }
    return lines;
}

// Every line but those of one tag (a parser's, say), in order.
inline std::vector<Line> LinesBut(const std::string& tag) {
    std::vector<Line> lines;
    for (const auto& line : Lines()) {
        if (line.tag != tag) lines.push_back(line);
    }
    return lines;
}

// Every record of a tag in `values` carries the logging value given for the tag; every other
// record carries none.
inline void ExpectLoggingValues(const std::map<std::string, unsigned long long>& values) {
    for (const auto& r : fakehost::Host::get().log) {
        SCOPED_TRACE(r.tag + ": " + r.text);
        const auto it = values.find(r.tag);
        if (it != values.end()) {
            EXPECT_TRUE(r.hasLogging);
            EXPECT_EQ(r.logging, static_cast<long long>(it->second));
        } else {
            EXPECT_FALSE(r.hasLogging);
        }
    }
}

// Every record of a tag in `withLogging` carries `value`; every other record carries none.
inline void ExpectLoggingOnlyOn(const std::set<std::string>& withLogging, unsigned long long value = kLogging) {
    std::map<std::string, unsigned long long> values;
    for (const auto& tag : withLogging) values[tag] = value;
    ExpectLoggingValues(values);
}

// The scope events of one function that opens a focus scope and then an EvEvent, with `inner`
// (the events of what it calls) in between.
inline std::vector<std::string> FramedScopes(const std::vector<std::string>& inner = {}) {
    std::vector<std::string> events = {"focus+", "setFocus:" + fakehost::Host::get().focusText, "log+"};
    events.insert(events.end(), inner.begin(), inner.end());
    events.push_back("log-");
    events.push_back("focus-");
    return events;
}

inline std::vector<std::string> RunCommands() {
    std::vector<std::string> commands;
    for (const auto& r : fakehost::Host::get().runs) commands.push_back(r.command);
    return commands;
}

// The runner contract of the library: every run passes timeout 0 and no merged output.
inline void ExpectRunnerArguments() {
    for (const auto& r : fakehost::Host::get().runs) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(r.timeout, 0);
        EXPECT_FALSE(r.mergeOutput);
    }
}

// Checks that `commandLine` reaches the program as exactly `argv`, both under our runner's
// splitter and under a shell-based runner.
inline void ExpectArgv(const std::string& commandLine, const std::vector<std::string>& argv) {
    SCOPED_TRACE("command line: " + commandLine);
    std::vector<std::string> split;
    std::string error;
    EXPECT_TRUE(kxplatform::splitCommandLine(commandLine, split, &error)) << error;
    EXPECT_EQ(split, argv) << "our runner's splitter";
    EXPECT_EQ(fakehost::ShellWords(commandLine), argv) << "a shell-based runner";
}

// A secret kept where it belongs: no log line and none of `texts` (a result's message, hint,
// notes, actions) holds any of `marks` (each secret's distinctive part), and a command line holds
// one only as the value of a password update ("...password --value=X", "...password_in
// --value=X", "...auth.password -v X"), the one argument that sets it.
inline void ExpectSecretsKeptOut(const std::vector<std::string>& marks, const std::vector<std::string>& texts = {}) {
    for (const std::string& mark : marks) {
        SCOPED_TRACE("secret mark " + mark);
        for (const auto& r : fakehost::Host::get().log) {
            EXPECT_EQ(r.text.find(mark), std::string::npos) << r.tag << ": " << r.text;
        }
        for (const std::string& text : texts) EXPECT_EQ(text.find(mark), std::string::npos) << text;
        for (const auto& r : fakehost::Host::get().runs) {
            const size_t at = r.command.find(mark);
            if (at == std::string::npos) continue;
            const std::string before = r.command.substr(0, at);
            const bool setsIt = before.find("auth.password --value=") != std::string::npos ||
                                before.find("auth.password_in --value=") != std::string::npos ||
                                before.find("auth.password -v ") != std::string::npos;
            EXPECT_TRUE(setsIt) << r.command;
            EXPECT_EQ(r.command.find(mark, at + 1), std::string::npos) << "twice in " << r.command;
        }
    }
}

// One record of `iscsiadm -m node -o show` as 2.1.8 prints it, for the volume functions' listings.
inline std::string NodeRecordText(const std::string& iqn, const std::string& address, int port = 3260) {
    return "# BEGIN RECORD 2.1.8\nnode.name = " + iqn + "\nnode.tpgt = 1\nnode.startup = manual\n" +
           "node.conn[0].address = " + address + "\nnode.conn[0].port = " + std::to_string(port) + "\n# END RECORD\n";
}

// One record of `iscsiadm -m node -o show` (2.1.8) with its node.startup and its iface, as the 1.2
// functions read them; with `connStartup` its node.conn[0].startup too.
inline std::string IfaceRecordText(const std::string& iqn, const std::string& address, const std::string& startup,
                                   const std::string& iface = "default", const std::string& connStartup = "") {
    return "# BEGIN RECORD 2.1.8\nnode.name = " + iqn + "\nnode.tpgt = 1\nnode.startup = " + startup +
           "\niface.iscsi_ifacename = " + iface + "\nnode.conn[0].address = " + address +
           "\nnode.conn[0].port = 3260\n" +
           (connStartup.empty() ? "" : "node.conn[0].startup = " + connStartup + "\n") + "# END RECORD\n";
}

}  // namespace plugintest
