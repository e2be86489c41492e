// The command runner for real, against the helper program of these tests: the splitter, the
// capture, results and refusals. Every runner test runs twice, with the kernel features it uses
// where they exist (a memfd, a pidfd) and with the fallbacks for kernels without them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RunnerTestSupport.h"
#include "TempDir.h"
#include "kxplatform/KxCommandLine.h"
#include "kxplatform/KxProcess.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace runnertest;

TEST(SplitCommandLine, Table) {
    struct Row {
        const char* name;
        std::string line;
        std::vector<std::string> argv;
    };
    const Row rows[] = {
        {"plain words", "/bin/x -m node", {"/bin/x", "-m", "node"}},
        {"blanks, tabs and newlines separate", " /bin/x \t a\n\nb  ", {"/bin/x", "a", "b"}},
        {"nothing but blanks", " \t\n", {}},
        {"single quotes keep everything", "'a \"b\" \\c $d `e` \\'", {"a \"b\" \\c $d `e` \\"}},
        {"empty single quotes are one word", "a '' b", {"a", "", "b"}},
        {"empty double quotes are one word", "\"\"", {""}},
        {"adjacent pieces make one word", "a'b'\"c\"\\d", {"abcd"}},
        {"double quotes unescape only \" \\ $ `", "\"\\\"a\\\\b\\$c\\`d\\xe'f\"", {"\"a\\b$c`d\\xe'f"}},
        {"backslash-newline vanishes in double quotes", "\"a\\\nb\"", {"ab"}},
        {"backslash-newline vanishes outside quotes", "a\\\nb \\\n c", {"ab", "c"}},
        {"backslash escapes a blank", "a\\ b", {"a b"}},
        {"backslash escapes a quote", "\\'a\\\"", {"'a\""}},
        {"operators and # are ordinary", "a;b|c&d<e>f(g)$h`i`#j *?[k]", {"a;b|c&d<e>f(g)$h`i`#j", "*?[k]"}},
        {"the single-quote idiom", "'it'\\''s'", {"it's"}},
        {"newline inside quotes is kept", "'a\nb'", {"a\nb"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv{"stale"};
        std::string error;
        ASSERT_TRUE(kxplatform::splitCommandLine(row.line, argv, &error)) << error;
        EXPECT_EQ(argv, row.argv);
    }
}

TEST(SplitCommandLine, ErrorsTable) {
    struct Row {
        const char* name;
        std::string line;
        const char* error;
    };
    const Row rows[] = {
        {"unterminated single quote", "/bin/x 'abc", "unterminated single quote"},
        {"unterminated double quote", "/bin/x \"abc", "unterminated double quote"},
        {"escaped closing double quote", "/bin/x \"abc\\\"", "unterminated double quote"},
        {"backslash at the very end", "/bin/x abc\\", "backslash at the end of the command line"},
        {"backslash at the end inside double quotes", "/bin/x \"abc\\", "unterminated double quote"},
        {"NUL byte", std::string("/bin/x a\0b", 10), "NUL character in the command line"},
        {"NUL byte in single quotes", std::string("/bin/x 'a\0b'", 12), "NUL character in the command line"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv;
        std::string error;
        EXPECT_FALSE(kxplatform::splitCommandLine(row.line, argv, &error));
        EXPECT_EQ(error, row.error);
        EXPECT_FALSE(kxplatform::splitCommandLine(row.line, argv, nullptr));
    }
}

TEST_P(Runner, HostileValuesArriveAsExactlyOneArgumentEach) {
    const std::vector<std::string> values = {
        "it's",
        "say \"hi\"",
        "back\\slash",
        "a;reboot",
        "$(touch /tmp/kx-pwned)",
        "`id`",
        "line1\nline2",
        "",
        "*",
        "/e?c/pass[w]d",
        "two  blanks ",
        "\ttab",
        "${HOME}",
        "a|b&c>d<e",
        "#not-a-comment",
        "'",
        "\\",
        "\"",
        "10.0.0.1:3260,1",
        "-p",
    };
    std::string line = kHelper + " args";
    for (const std::string& v : values) line += " " + quote(v);

    const Outcome r = run(line);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(splitNul(r.out), values);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(access("/tmp/kx-pwned", F_OK), 0);
}

TEST_P(Runner, ReadsMegabytesOnBothStreamsAtOnce) {
    // Alternating pieces: a runner that drains one pipe before the other deadlocks here.
    const Outcome r = run(kHelper + " both 4");
    ASSERT_EQ(r.rc, 0) << r.err.substr(0, 200);
    EXPECT_TRUE(r.out == pieceMiB(4)) << "stdout: " << r.out.size() << " bytes";
    EXPECT_TRUE(r.err == pieceMiB(4)) << "stderr: " << r.err.size() << " bytes";

    std::string out;
    ASSERT_EQ(KxProcess::system((kHelper + " out 3 err 3").c_str(), &out, nullptr, 0, true), 0);
    EXPECT_EQ(out.size(), 6u << 20);

    // Nobody to hand the output to: it goes nowhere, and the child still finishes.
    EXPECT_EQ(KxProcess::system((kHelper + " both 2 exit 5").c_str(), nullptr, nullptr, 0, false), 5);
}

// What the helper's "lines N" writes.
std::string lines(long n) {
    std::string text;
    for (long k = 0; k < n; ++k) {
        char line[32];
        std::snprintf(line, sizeof line, "%015ld\n", k * 16);
        text += line;
    }
    return text;
}

TEST_P(Runner, AStringHandedInAgainHoldsOnlyTheNewOutput) {
    // The retry and fallback callers hand the same strings again; the runner reads into the
    // storage they already have before it takes more, so every way a second output can compare
    // with the first is a case of its own.
    struct Row {
        const char* name;
        long first;   // lines of the first run
        long second;  // lines of the second run
    };
    const Row rows[] = {
        {"longer than the storage the first run left", 20000, 200000},
        {"shorter", 200000, 10},
        {"the same length", 70000, 70000},
        {"nothing at all", 200000, 0},
        {"a short first run, whose string has the least storage", 3, 70000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        std::string err;
        ASSERT_EQ(KxProcess::system((kHelper + " lines " + std::to_string(row.first)).c_str(), &out, &err, 0, false),
                  0);
        ASSERT_EQ(KxProcess::system((kHelper + " lines " + std::to_string(row.second) + " say-err e").c_str(), &out,
                                    &err, 0, false),
                  0);
        EXPECT_TRUE(out == lines(row.second)) << out.size() << " bytes, " << lines(row.second).size() << " expected";
        EXPECT_EQ(err, "e");
    }
}

// The error text ends with how the program ended, so a failure line can tell exit status 143
// from SIGTERM (both are result 143).
TEST_P(Runner, ResultAndErrorTextTellExitStatusAndSignal) {
    struct Row {
        const char* name;
        std::string args;
        int rc;
        std::string ending;  // the runner's last line of the error text; none on success
    };
    const Row rows[] = {
        {"success", "exit 0", 0, ""},
        {"exit status 1", "exit 1", 1, "exited 1"},
        {"exit status 15 (iscsiadm: session exists)", "exit 15", 15, "exited 15"},
        {"exit status 143 is no signal", "exit 143", 143, "exited 143"},
        {"exit status 255", "exit 255", 255, "exited 255"},
        {"SIGKILL", "signal 9", 128 + 9, "killed by SIGKILL"},
        {"SIGTERM", "signal 15", 128 + 15, "killed by SIGTERM"},
        {"SIGUSR1", "signal 10", 128 + 10, "killed by SIGUSR1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome r = run(kHelper + " say-out o say-err e " + row.args);
        EXPECT_EQ(r.rc, row.rc);
        EXPECT_EQ(r.out, "o");
        EXPECT_EQ(r.err, row.ending.empty() ? "e" : "e\n" + kHelper + " " + row.ending);
    }
    // A program that said nothing gets the line alone.
    EXPECT_EQ(run(kHelper + " exit 3").err, kHelper + " exited 3");
}

TEST_P(Runner, RefusesWhatItCannotStart) {
    struct Row {
        const char* name;
        std::string line;
        std::string err;
    };
    const Row rows[] = {
        {"missing program", "/no/such -x", "cannot run /no/such: No such file or directory"},
        {"a directory", "/tmp", "cannot run /tmp: Permission denied"},
        {"relative program path", "bin/true", "cannot run bin/true: the program path is not absolute"},
        {"program found through PATH is not looked up", "true", "cannot run true: the program path is not absolute"},
        {"unterminated quote", kHelper + " args 'abc", "cannot split the command line: unterminated single quote"},
        {"trailing backslash", kHelper + " args abc\\",
         "cannot split the command line: backslash at the end of the command line"},
        {"empty line", "  ", "cannot run an empty command line"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome r = run(row.line);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    std::string err;
    EXPECT_EQ(KxProcess::system(nullptr, nullptr, &err, 0, false), -1);
    EXPECT_THAT(err, HasSubstr("null command line"));
}

TEST_P(Runner, ChildSeesNullStdinCLocaleAndOnlyItsOutputFiles) {
    // Descriptors of ours without O_CLOEXEC must not reach the child either.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::pipe(leakyPipe), 0);
    const char* oldLcAll = std::getenv("LC_ALL");
    const std::string saved = oldLcAll ? oldLcAll : "";
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("KXHOST_MARK", "kept", 1);

    const Outcome r = run(kHelper + " stdin env LC_ALL env KXHOST_MARK fds");

    if (oldLcAll)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    ::unsetenv("KXHOST_MARK");
    ::close(leaky);
    ::close(leakyPipe[0]);
    ::close(leakyPipe[1]);

    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string expectedStart = "0 devnull\nC\nkept\n0 /dev/null\n";
    EXPECT_EQ(r.out.substr(0, expectedStart.size()), expectedStart) << r.out;
    // No pipe, which a write after we are gone would die on: a file in memory, or one already
    // unlinked, that no other process can open by name.
    const std::string capture = GetParam().memfd ? "/memfd:kxplatform-capture (deleted)\n" : " (deleted)\n";
    EXPECT_THAT(r.out, HasSubstr("\n1 "));
    EXPECT_THAT(r.out, HasSubstr("\n2 "));
    EXPECT_THAT(r.out, Not(HasSubstr("pipe:")));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << "descriptors beyond 0-2:\n" << r.out;
    size_t captures = 0;
    for (size_t at = 0; (at = r.out.find(capture, at)) != std::string::npos; at += capture.size()) ++captures;
    EXPECT_EQ(captures, 2u) << r.out;
}

TEST_P(Runner, MergedOutputKeepsArrivalOrder) {
    const Outcome r = run(kHelper + " say-out A say-err B say-out C exit 2", 0, true);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "ABC");
    EXPECT_EQ(r.err, kHelper + " exited 2");
}

TEST_P(Runner, ConcurrentCallsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<Outcome> results(8);
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([t, &results] {
            const std::string v = "thread " + std::to_string(t);
            for (int k = 0; k < 10 && results[t].rc == 0; ++k) {
                results[t] = run(kHelper + " both 1 args " + quote(v));
                if (results[t].rc == 0 && splitNul(results[t].out.substr(1 << 20)) != std::vector<std::string>{v}) {
                    results[t].rc = 99;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (size_t t = 0; t < results.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(results[t].rc, 0);
        EXPECT_EQ(results[t].err.size(), 1u << 20);
    }
}

// A captured run's stdout is read where the runner captured it: the same text as system() gives,
// which a process the program left behind can neither change nor cut short (where the capture
// is a memfd it is sealed; where it cannot be, the text is a copy).
TEST_P(Runner, ACapturedOutputIsTheProgramsAndStaysSo) {
    TempDir dir;
    KxCapturedOutput out;
    std::string err;
    ASSERT_EQ(KxProcess::systemCaptured((kHelper + " out 3 say-out tail").c_str(), out, &err, 0), 0) << err;
    EXPECT_EQ(out.text().size(), (3u << 20) + 4);
    EXPECT_EQ(out.text().substr(out.text().size() - 4), "tail");
    std::string same;
    ASSERT_EQ(KxProcess::system((kHelper + " out 3 say-out tail").c_str(), &same, nullptr, 0, false), 0);
    EXPECT_TRUE(out.text() == same);

    const std::string done = dir.file("late");
    ASSERT_EQ(KxProcess::systemCaptured((kHelper + " say-out early late-out " + done + " 200").c_str(), out, &err, 0),
              0);
    EXPECT_EQ(out.text(), "early");
    ASSERT_GT(markedPid(done), 0);
    EXPECT_EQ(out.text(), "early") << "a leftover writer changed what was read";
    KxCapturedOutput moved(std::move(out));
    EXPECT_EQ(moved.text(), "early");
    EXPECT_TRUE(out.text().empty());
    // A failed run keeps nothing of an earlier one.
    EXPECT_NE(KxProcess::systemCaptured((kHelper + " exit 3").c_str(), moved, &err, 0), 0);
    EXPECT_TRUE(moved.text().empty());
}

KX_INSTANTIATE_RUNNER_TESTS(Runner);

}  // namespace
