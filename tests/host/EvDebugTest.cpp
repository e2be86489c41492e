// The log for real: record layout, threshold, sinks.
#include <fcntl.h>
#include <printf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.h"
#include "kxplatform/EvDebug.h"
#include "kxplatform/KXPI_Focus.h"

using ::testing::HasSubstr;

namespace {

constexpr size_t kStampSize = 24;  // 2026-12-18T11:32:45.123Z
constexpr uid_t kStranger = 4321;  // a user other than root and the caller

class EvDebugTest : public ::testing::Test {
protected:
    void SetUp() override { EvDebug::setThreshold(-1); }
    void TearDown() override {
        EvDebug::setThreshold(-1);
        EvDebugFileInstance::setDefault(nullptr);
    }

    // The log text with each record's time stamp checked and cut off.
    std::string logWithoutStamps(const std::string& path) {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
        const std::string text = readFile(path);
        std::string result;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(start, end - start);
            if (line.compare(0, 4, "    ") != 0) {
                EXPECT_TRUE(std::regex_match(line.substr(0, kStampSize + 1), stamp)) << line;
                line.erase(0, kStampSize + 1);
            }
            result += line;
            start = end;
        }
        return result;
    }

    TempDir dir;
    const std::string path = dir.file("kx.log");
};

TEST_F(EvDebugTest, RecordLayout) {
    EvDebug::setThreshold(2);
    struct Row {
        const char* name;
        std::function<void(EvDebug&)> write;
        std::string expected;
    };
    const Row rows[] = {
        {"level, tag, logging value, message",
         [](EvDebug& log) { log.DebugLvl("KxISCSILinux::LogOnToiSCSITarget", -1, 7LL, "Invalid parameters."); },
         "-1 KxISCSILinux::LogOnToiSCSITarget [log=7] Invalid parameters.\n"},
        {"no logging value",
         [](EvDebug& log) { log.DebugLvl("LogOnToISCSITarget_RedHat5", 0, "Running [%s]", "/sbin/x -m"); },
         "0 LogOnToISCSITarget_RedHat5 Running [/sbin/x -m]\n"},
        {"a negative logging value", [](EvDebug& log) { log.DebugLvl("T", 2, -5LL, "%d", 3); }, "2 T [log=-5] 3\n"},
        {"Debug writes level 0", [](EvDebug& log) { log.Debug("GetInstance", "%s", "start"); },
         "0 GetInstance start\n"},
        {"continuation lines are indented, trailing line breaks dropped",
         [](EvDebug& log) { log.DebugLvl("T", 2, "%s", "Target: a\n\tPortal: b\n\nend\n\n"); },
         "2 T Target: a\n    \tPortal: b\n    \n    end\n"},
        {"a text that looks like a record stays inside its record",
         [](EvDebug& log) { log.DebugLvl("T", 0, "%s", "x\n2026-12-18T11:32:45.123Z -1 Fake forged"); },
         "0 T x\n    2026-12-18T11:32:45.123Z -1 Fake forged\n"},
        {"per cent signs in data are data", [](EvDebug& log) { log.DebugLvl("T", -1, "%s", "100% %s %n"); },
         "-1 T 100% %s %n\n"},
        {"the focus of the scope",
         [](EvDebug& log) {
             KXPI_PlatformBase scope;
             scope.setFocus("host-a");
             log.DebugLvl("T", 0, 1LL, "in scope");
         },
         "0 T [log=1] [focus=host-a] in scope\n"},
        {"a line break in the focus is indented too",
         [](EvDebug& log) {
             KXPI_PlatformBase scope;
             scope.setFocus("a\nb");
             log.DebugLvl("T", 0, "m");
         },
         "0 T [focus=a\n    b] m\n"},
        {"an empty message", [](EvDebug& log) { log.DebugLvl("T", 0, "%s", ""); }, "0 T\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            EvDebugFileInstance sink(path.c_str());
            EvDebug log(&sink);
            row.write(log);
        }
        EXPECT_EQ(logWithoutStamps(path), row.expected);
        ::unlink(path.c_str());
    }
}

TEST_F(EvDebugTest, TimeIsUtcWhateverTheTimeZone) {
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "NZST-12", 1);
    ::tzset();
    {
        EvDebugFileInstance sink(path.c_str());
        EvDebug(&sink).DebugLvl("T", -1, "now");
    }
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    tm stamp{};
    ASSERT_NE(strptime(readFile(path).c_str(), "%Y-%m-%dT%H:%M:%S", &stamp), nullptr);
    EXPECT_LE(std::abs(std::difftime(timegm(&stamp), std::time(nullptr))), 10.0);
}

TEST_F(EvDebugTest, ThresholdFiltersByLevel) {
    EvDebugFileInstance sink(path.c_str());
    EvDebug log(&sink);
    auto writeAll = [&log] {
        log.DebugLvl("T", -1, "failure");
        log.DebugLvl("T", 0, 9LL, "progress");
        log.Debug("T", "debug");
        log.DebugLvl("T", 2, "report");
    };
    writeAll();
    EXPECT_EQ(logWithoutStamps(path), "-1 T failure\n");
    EvDebug::setThreshold(0);
    writeAll();
    EXPECT_EQ(logWithoutStamps(path), "-1 T failure\n-1 T failure\n0 T [log=9] progress\n0 T debug\n");
    EXPECT_EQ(EvDebug::threshold(), 0);
    EXPECT_TRUE(EvDebug::enabled(0));
    EXPECT_FALSE(EvDebug::enabled(2));
}

// A conversion of our own, counted by glibc's printf machinery each time it is formatted.
int g_probeFormatted = 0;
int probeOutput(FILE* stream, const printf_info*, const void* const*) {
    ++g_probeFormatted;
    return std::fprintf(stream, "probe");
}
int probeArgs(const printf_info*, size_t n, int* types, int*) {
    if (n > 0) types[0] = PA_POINTER;
    return 1;
}

TEST_F(EvDebugTest, FilteredRecordIsNeverFormatted) {
    ASSERT_EQ(register_printf_specifier('W', probeOutput, probeArgs), 0);
    EvDebugFileInstance sink(path.c_str());
    EvDebug log(&sink);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    log.DebugLvl("T", 2, "%W", static_cast<void*>(nullptr));
    log.DebugLvl("T", 0, 1LL, "%W", static_cast<void*>(nullptr));
    EXPECT_EQ(g_probeFormatted, 0);
    EvDebug::setThreshold(2);
    log.DebugLvl("T", 2, "%W", static_cast<void*>(nullptr));  // shows that the probe works
#pragma GCC diagnostic pop
    register_printf_specifier('W', nullptr, nullptr);
    EXPECT_EQ(g_probeFormatted, 1);
    EXPECT_EQ(logWithoutStamps(path), "2 T probe\n");
}

TEST_F(EvDebugTest, SeveralMegabyteRecordIsWrittenWhole) {
    EvDebug::setThreshold(2);
    const std::string report(5 << 20, 'r');
    {
        EvDebugFileInstance sink(path.c_str());
        EvDebug(&sink).DebugLvl("ParseIscsiadmSessionInfoOutput", 2, "%s", report.c_str());
    }
    EXPECT_TRUE(logWithoutStamps(path) == "2 ParseIscsiadmSessionInfoOutput " + report + "\n");
}

TEST_F(EvDebugTest, ConcurrentWritersNeverMixRecords) {
    EvDebug::setThreshold(0);
    EvDebugFileInstance sink(path.c_str());
    std::vector<std::thread> threads;
    for (char c = 'a'; c < 'e'; ++c) {
        threads.emplace_back([&sink, c] {
            const std::string text(256 << 10, c);
            EvDebug log(&sink);
            for (int i = 0; i < 20; ++i) log.DebugLvl("T", 0, "%s", text.c_str());
        });
    }
    for (std::thread& t : threads) t.join();
    const std::string log = logWithoutStamps(path);
    size_t records = 0;
    for (size_t start = 0; start < log.size(); ++records) {
        const size_t end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string body = log.substr(start + 4, end - start - 4);
        ASSERT_EQ(body.size(), 256u << 10);
        ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "record " << records << " is mixed";
        start = end + 1;
    }
    EXPECT_EQ(records, 80u);
}

TEST_F(EvDebugTest, SinkFileIsPrivateAndAppended) {
    const mode_t oldMask = ::umask(0);
    {
        EvDebugFileInstance sink(path.c_str());
        EvDebug(&sink).DebugLvl("T", -1, "first");
    }
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    {
        EvDebugFileInstance sink(path.c_str());
        EvDebug(&sink).DebugLvl("T", -1, "second");
    }
    EXPECT_EQ(logWithoutStamps(path), "-1 T first\n-1 T second\n");
}

TEST_F(EvDebugTest, SinkRefusesAPlantedLinkAndAMissingDirectory) {
    const std::string victim = dir.write("victim", "keep\n");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_THROW(EvDebugFileInstance{path.c_str()}, std::system_error);
    EXPECT_EQ(readFile(victim), "keep\n");
    try {
        EvDebugFileInstance sink(dir.file("no/such/dir.log").c_str());
        ADD_FAILURE() << "opened a file in a missing directory";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_THAT(e.what(), HasSubstr("no/such/dir.log"));
    }
}

// What another local user could point a privileged host's log at: each is refused with the
// part to blame, and nothing is written anywhere; what is ours (or root's) is used.
TEST_F(EvDebugTest, SinkRefusesWhatAnotherUserCouldPointItAt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Row {
        const char* name;
        std::function<std::string(const TempDir& place)> setUp;  // gives the path to open
        std::string why;                                         // empty: opened
    };
    auto giveAway = [](const std::string& p) { (void)!::lchown(p.c_str(), kStranger, kStranger); };
    const Row rows[] = {
        // Regression: dir-link/kxiscsi created a root-owned file wherever the link pointed.
        {"through a link to a directory that another user owns",
         [&](const TempDir& place) {
             std::filesystem::create_directory(place.file("target"));
             ::symlink(place.file("target").c_str(), place.file("dir-link").c_str());
             giveAway(place.file("dir-link"));
             return place.file("dir-link/kxiscsi");
         },
         "the symbolic link DIR/dir-link belongs to uid 4321"},
        {"through a link of root's, which is followed",
         [](const TempDir& place) {
             std::filesystem::create_directory(place.file("target"));
             ::symlink("target", place.file("dir-link").c_str());
             return place.file("dir-link/kxiscsi");
         },
         ""},
        {"a link as the last component",
         [](const TempDir& place) {
             ::symlink(place.write("victim", "keep").c_str(), place.file("log").c_str());
             return place.file("log");
         },
         "DIR/log is a symbolic link"},
        // Regression: records were appended to another user's file, and to a hard-linked file.
        {"another user's file",
         [&](const TempDir& place) {
             const std::string p = place.write("log", "theirs\n");
             giveAway(p);
             return p;
         },
         "DIR/log belongs to uid 4321, not to the caller"},
        {"a hard link to another file",
         [](const TempDir& place) {
             ::link(place.write("victim", "keep").c_str(), place.file("log").c_str());
             return place.file("log");
         },
         "DIR/log has 2 links"},
        {"a file others may write",
         [](const TempDir& place) {
             const std::string p = place.write("log", "");
             ::chmod(p.c_str(), 0666);
             return p;
         },
         "DIR/log can be written by other users"},
        // Regression: a FIFO blocked the host for good; /dev/full lost every record.
        {"a FIFO",
         [](const TempDir& place) {
             ::mkfifo(place.file("log").c_str(), 0600);
             return place.file("log");
         },
         "DIR/log is not a regular file"},
        {"a device", [](const TempDir&) { return std::string("/dev/full"); }, "/dev/full is not a regular file"},
        {"through a directory others may write",
         [](const TempDir& place) {
             std::filesystem::create_directory(place.file("open"));
             ::chmod(place.file("open").c_str(), 0777);
             return place.file("open/log");
         },
         "the directory DIR/open can be written by other users"},
        {"through a directory of another user",
         [&](const TempDir& place) {
             std::filesystem::create_directory(place.file("theirs"));
             giveAway(place.file("theirs"));
             return place.file("theirs/log");
         },
         "the directory DIR/theirs belongs to uid 4321"},
        {"another user's file in a shared sticky directory",
         [&](const TempDir& place) {
             std::filesystem::create_directory(place.file("shared"));
             ::chmod(place.file("shared").c_str(), 01777);
             giveAway(place.write("shared/log", ""));
             return place.file("shared/log");
         },
         "DIR/shared/log belongs to uid 4321 in the shared directory DIR/shared"},
        {"a file of ours in a shared sticky directory, as in /tmp",
         [](const TempDir& place) {
             std::filesystem::create_directory(place.file("shared"));
             ::chmod(place.file("shared").c_str(), 01777);
             return place.file("shared/log");
         },
         ""},
        {"a path with .. in it",
         [](const TempDir& place) {
             std::filesystem::create_directory(place.file("a"));
             return place.file("a/../log");
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir place;
        const std::string target = row.setUp(place);
        std::string why = row.why;
        for (size_t at; (at = why.find("DIR")) != std::string::npos;) why.replace(at, 3, place.path().string());
        if (why.empty()) {
            EvDebugFileInstance sink(target.c_str());
            EvDebug(&sink).DebugLvl("T", -1, "ours");
            EXPECT_THAT(readFile(target), HasSubstr("-1 T ours\n"));
            continue;
        }
        try {
            EvDebugFileInstance sink(target.c_str());
            ADD_FAILURE() << "opened " << target;
        } catch (const std::system_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("log file " + target + ": " + why));
        }
        EXPECT_FALSE(std::filesystem::exists(place.file("target/kxiscsi")));
        if (std::filesystem::exists(place.file("victim"))) {
            EXPECT_EQ(readFile(place.file("victim")), "keep");
        }
    }
}

// Regression: on a full file system every record was lost without a word. The first failure is
// told once on stderr, and the sink says so to its host.
TEST_F(EvDebugTest, AFailingWriteIsToldOnceOnStderr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    TempDir place;
    const std::string errPath = dir.file("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
        const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errFile < 0 || ::dup2(errFile, 2) < 0) ::_exit(10);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", place.path().c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
            ::_exit(77);
        }
        {
            // Fill it, so the log's first record finds no room.
            const int filler = ::open(place.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            while (::write(filler, block.data(), block.size()) > 0) {}
            ::close(filler);
        }
        EvDebugFileInstance sink(place.file("log").c_str());
        EvDebug log(&sink);
        for (int i = 0; i < 3; ++i) log.DebugLvl("T", -1, "record %d", i);
        ::_exit(sink.writeError() == ENOSPC ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writeError() did not tell ENOSPC";
    EXPECT_EQ(logWithoutStamps(errPath), "-1 EvDebugFileInstance Cannot write the log file " + place.file("log") +
                                             ": No space left on device; its later records are lost\n");
}

TEST_F(EvDebugTest, NullSinkMeansTheDefaultThenStderr) {
    EvDebugFileInstance sink(path.c_str());
    EvDebugFileInstance other(dir.file("other.log").c_str());
    EvDebugFileInstance::setDefault(&sink);
    EXPECT_EQ(EvDebugFileInstance::getDefault(), &sink);
    EvEvent().DebugLvl("T", -1, "to the default");
    EvDebug(&other).DebugLvl("T", -1, "to its own sink");
    EvDebugFileInstance::setDefault(nullptr);

    const std::string errPath = dir.file("stderr");
    const int savedErr = ::dup(2);
    const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(errFile, 2);
    EvDebug(nullptr).DebugLvl("T", -1, "to stderr");
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(errFile);

    EXPECT_EQ(logWithoutStamps(path), "-1 T to the default\n");
    EXPECT_EQ(logWithoutStamps(dir.file("other.log")), "-1 T to its own sink\n");
    EXPECT_EQ(logWithoutStamps(errPath), "-1 T to stderr\n");
}

TEST_F(EvDebugTest, ClosedPipeOnStderrDoesNotKillTheHost) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    const int savedErr = ::dup(2);
    ::dup2(p[1], 2);
    EvEvent().DebugLvl("T", -1, "nobody reads this");  // SIGPIPE's default action would end the test binary
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(p[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
