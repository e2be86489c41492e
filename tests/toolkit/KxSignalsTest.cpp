// The signal table both ways, and the errno text.
#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "kxtk/KxErrno.h"
#include "kxtk/KxSignals.h"

namespace {

TEST(KxSignals, NamesAndNumbers) {
    struct Row {
        int number;
        const char* name;
    };
    const Row rows[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGABRT, "SIGABRT"},
                        {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},
                        {SIGTERM, "SIGTERM"}, {SIGBUS, "SIGBUS"},   {SIGSYS, "SIGSYS"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kxtk::signalName(row.number), row.name);
        EXPECT_EQ(kxtk::signalNumber(row.name), row.number);
    }
    // The numbers that the runner's "exited 128+N" and the shells' conventions rest on.
    EXPECT_EQ(kxtk::signalNumber("SIGKILL"), 9);
    EXPECT_EQ(kxtk::signalNumber("SIGTERM"), 15);
}

TEST(KxSignals, EveryEntryOnce) {
    for (const kxtk::SignalName& a : kxtk::kSignalNames) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(kxtk::signalNumber(a.name), a.number);
        EXPECT_STREQ(kxtk::signalName(a.number), a.name);
    }
}

TEST(KxSignals, Unknown) {
    EXPECT_EQ(kxtk::signalName(0), nullptr);
    EXPECT_EQ(kxtk::signalName(SIGRTMIN), nullptr);
    EXPECT_EQ(kxtk::signalName(-1), nullptr);
    EXPECT_EQ(kxtk::signalNumber(""), 0);
    EXPECT_EQ(kxtk::signalNumber("SIGKILL "), 0);
    EXPECT_EQ(kxtk::signalNumber("sigkill"), 0);
    EXPECT_EQ(kxtk::signalNumber("KILL"), 0);
}

TEST(KxSignals, Text) {
    EXPECT_EQ(kxtk::signalText(SIGKILL), "SIGKILL");
    EXPECT_EQ(kxtk::signalText(0), "signal 0");
    EXPECT_EQ(kxtk::signalText(SIGRTMIN + 1), "signal " + std::to_string(SIGRTMIN + 1));
}

TEST(KxErrno, Text) {
    EXPECT_EQ(kxtk::errnoText(ENOENT), "No such file or directory");
    EXPECT_EQ(kxtk::errnoText(EBUSY), "Device or resource busy");
    EXPECT_FALSE(kxtk::errnoText(-12345).empty());
}

}  // namespace
