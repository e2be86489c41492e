// Close-on-exec descriptors with the calls of newer kernels and with the fallbacks of older ones
// (F_DUPFD and pipe, then fcntl), both run here; and the host's wake pipe, which, when it cannot
// be made, is said once.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KxDescriptors.h"
#include "KxHostState.h"
#include "RunnerTestSupport.h"
#include "TempDir.h"

using ::testing::HasSubstr;

// The sanitizers' runtime makes pipes of its own while the program loads (to check memory it
// reads), so it cannot run where no descriptor is left for one.
#if defined(__SANITIZE_ADDRESS__)
#define KXHOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KXHOST_SANITIZED 1
#endif
#endif

namespace {

using namespace runnertest;

struct Calls {
    const char* name;
    bool newCalls;
};
const Calls kCalls[] = {
    {"the calls of newer kernels", true},
    {"the fallbacks of older kernels", false},
};

// Runs `body` once with each set of calls, and leaves the newer calls on.
template <typename Body>
void forEachCalls(Body body) {
    for (const Calls& calls : kCalls) {
        SCOPED_TRACE(calls.name);
        kxplatform::setNewDescriptorCalls(calls.newCalls);
        body();
    }
    kxplatform::setNewDescriptorCalls(true);
}

bool closeOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

bool nonBlocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(Descriptors, ACopyIsCloseOnExecAboveTheLowestAndTheOriginalStaysAsItWas) {
    TempDir dir;
    const std::string path = dir.write("file", "0123456789");
    forEachCalls([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const int copy = kxplatform::duplicateCloseOnExec(fd, 10);
        ASSERT_GE(copy, 10);
        EXPECT_TRUE(closeOnExec(copy));
        // The fallback's F_SETFD belongs to the copy: marking the original would take it from
        // the programs its owner means to hand it to.
        EXPECT_FALSE(closeOnExec(fd));
        // One open file: the offset moves for both.
        ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
        EXPECT_EQ(::lseek(copy, 0, SEEK_CUR), 4);
        ::close(copy);
        ::close(fd);
    });
    errno = 0;
    EXPECT_EQ(kxplatform::duplicateCloseOnExec(-1, 10), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Descriptors, APipeIsCloseOnExecAtBothEndsAndNonBlockingWhenAsked) {
    forEachCalls([&] {
        for (const bool wanted : {true, false}) {
            SCOPED_TRACE(wanted ? "non-blocking" : "blocking");
            int fds[2] = {-1, -1};
            ASSERT_TRUE(kxplatform::pipeCloseOnExec(fds, wanted)) << kxplatform::errnoText(errno);
            for (const int fd : fds) {
                EXPECT_TRUE(closeOnExec(fd));
                EXPECT_EQ(nonBlocking(fd), wanted);
            }
            char byte = 'w';
            ASSERT_EQ(::write(fds[1], &byte, 1), 1);
            byte = 0;
            ASSERT_EQ(::read(fds[0], &byte, 1), 1);
            EXPECT_EQ(byte, 'w');
            ::close(fds[0]);
            ::close(fds[1]);
        }
    });
}

// With stdin, stdout and stderr closed, the capture files take descriptors 0 to 2 and are moved
// above them (a dup2 onto a descriptor it already is would keep its close-on-exec flag and lose
// the child's output at the exec): the runner still gets every byte.
TEST(Descriptors, TheRunnerCapturesAChildWhenTheHostHasNoStdio) {
    forEachCalls([&] {
        const int status = inChild([] {
            for (int fd = 0; fd <= 2; ++fd) ::close(fd);
            const Outcome r = run(kHelper + " say-out out say-err err");
            return r.rc == 0 && r.out == "out" && r.err == "err" ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
    });
}

// Where the wake pipe cannot be made when the library loads (here: no descriptor left for it),
// the first wait says so once, as a failure, in the log. This test runs itself again as such a
// process, whose stderr is the log.
TEST(Descriptors, AMissingWakePipeIsToldOnce) {
    if (std::getenv("KXHOST_NO_WAKE_PIPE") != nullptr) {
        EXPECT_EQ(kxplatform::stopWakeDescriptor(), -1);
        kxplatform::waitReadable(-1, std::chrono::milliseconds(1));
        kxplatform::waitReadable(-1, std::chrono::milliseconds(1));
        std::_Exit(kxplatform::stopWakeDescriptor() == -1 ? 0 : 1);
    }
#ifdef KXHOST_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own while the program loads";
#endif
    ASSERT_GE(kxplatform::stopWakeDescriptor(), 0) << "this process has its wake pipe";
    TempDir dir;
    const std::string log = dir.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, 2) < 0) ::_exit(10);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) ::_exit(11);
        ::closefrom(3);
        // Descriptor 3 alone is free: enough for the loader to open each library in turn, one
        // short of a pipe.
        const rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(12);
        ::setenv("KXHOST_NO_WAKE_PIPE", "1", 1);
        ::execl("/proc/self/exe", "kxplatform_host_tests", "--gtest_filter=Descriptors.AMissingWakePipeIsToldOnce",
                static_cast<char*>(nullptr));
        ::_exit(13);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = readWhole(log);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    const std::string told = "Cannot make the pipe that wakes waiters when the host stops: ";
    EXPECT_THAT(text,
                HasSubstr(" -1 KxProcess " + told + kxplatform::errnoText(EMFILE) + "; a stop is seen within 50 ms"));
    EXPECT_EQ(text.find(told), text.rfind(told)) << "told more than once:\n" << text;
}

}  // namespace
