// The host lock for real, in a directory of the test's own in place of /run/lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KxDescriptors.h"
#include "KxHostState.h"
#include "KxPlatformCore.h"
#include "RunnerTestSupport.h"
#include "TempDir.h"
#include "kxplatform/KxHostLock.h"
#include "kxplatform/KxProcess.h"

using ::testing::HasSubstr;

namespace {

using namespace runnertest;

class HostLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root makes the lock directory";
        kxplatform::setHostLockBase(dir.path().c_str());
    }
    void TearDown() override { kxplatform::setHostLockBase(nullptr); }

    // What another thread (another open file of the lock) gets from tryTake now.
    static KxHostLock::Status fromAnotherThread() {
        KxHostLock::Status status = KxHostLock::Failed;
        std::thread([&] {
            KxHostLock other;
            std::string why;
            status = other.tryTake(why);
        }).join();
        return status;
    }

    std::string lockDir() const { return dir.file("kxiscsi"); }
    std::string lockFile() const { return dir.file("kxiscsi/node-db.lock"); }

    TempDir dir;
};

TEST_F(HostLockTest, ExcludesOtherThreadsAndNestsInOne) {
    EXPECT_EQ(KxHostLock::path(), lockFile());
    std::string why;
    KxHostLock lock;
    ASSERT_EQ(lock.tryTake(why), KxHostLock::Held) << why;
    // flock, not fcntl: a lock of the open file keeps out a second thread of this process too.
    EXPECT_EQ(fromAnotherThread(), KxHostLock::Busy);
    {
        KxHostLock inner;
        EXPECT_EQ(inner.tryTake(why), KxHostLock::Held) << "the thread that holds it must not wait for itself";
    }
    EXPECT_EQ(fromAnotherThread(), KxHostLock::Busy) << "the inner holder's end released the outer one";
    lock.release();
    EXPECT_EQ(fromAnotherThread(), KxHostLock::Held);

    struct stat st {};
    ASSERT_EQ(::stat(lockDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    ASSERT_EQ(::stat(lockFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostLockTest, TakeWaitsForTheHolder) {
    std::string why;
    KxHostLock holder;
    ASSERT_EQ(holder.tryTake(why), KxHostLock::Held);
    KxHostLock::Status waited = KxHostLock::Failed;
    bool asked = false;
    std::thread waiter([&] {
        KxHostLock lock;
        std::string reason;
        asked = lock.tryTake(reason) == KxHostLock::Busy;
        waited = lock.take(reason);
    });
    ASSERT_TRUE(waitFor([&] { return asked; }));
    holder.release();
    waiter.join();
    EXPECT_EQ(waited, KxHostLock::Held);

    // And gives up, with the reason, when the holder keeps it.
    ASSERT_EQ(holder.tryTake(why), KxHostLock::Held);
    std::thread([&] {
        KxHostLock lock;
        waited = lock.take(why, 1);
    }).join();
    EXPECT_EQ(waited, KxHostLock::TimedOut);
    EXPECT_EQ(why, "another holder kept it for 1 s");
}

// A tool the holder runs inherits the lock, as descriptor 3 and as nothing else: so the lock lasts
// while the tool runs, even when its caller is killed, and no other descriptor leaks with it.
TEST_F(HostLockTest, AToolKeepsTheLockOfItsKilledCaller) {
    std::string why;
    {
        KxHostLock lock;
        ASSERT_EQ(lock.tryTake(why), KxHostLock::Held);
        const Outcome r = run(kHelper + " fds");
        EXPECT_THAT(r.out, HasSubstr("\n3 " + lockFile() + "\n"));
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    }
    EXPECT_EQ(run(kHelper + " fds").out.find("\n3 "), std::string::npos) << "a run without the lock got it";

    const std::string started = dir.file("started");
    const std::string done = dir.file("done");
    const pid_t caller = ::fork();
    if (caller == 0) {
        KxHostLock lock;
        std::string reason;
        if (lock.tryTake(reason) != KxHostLock::Held) ::_exit(1);
        KxProcess::system((kHelper + " mark " + started + " sleep 4000 mark " + done).c_str(), nullptr, nullptr, 0,
                          false);
        ::_exit(0);
    }
    ASSERT_GT(caller, 0);
    const pid_t tool = markedPid(started);
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    ASSERT_GT(tool, 0);
    if (!exists(done)) {
        EXPECT_EQ(fromAnotherThread(), KxHostLock::Busy) << "the lock went with its killed caller";
    }
    // Once the tool is gone too, the lock of the dead is no one's: the next caller gets it.
    ASSERT_EQ(markedPid(done), tool);
    KxHostLock next;
    EXPECT_EQ(next.take(why), KxHostLock::Held) << why;
}

// The lock's own descriptor sits above the tool's descriptor 3 (the runner's dup2 onto 3 must
// make a descriptor that survives the exec) and closes on exec, with F_DUPFD_CLOEXEC and with
// the F_DUPFD and F_SETFD of a kernel before 2.6.24.
TEST_F(HostLockTest, KeepsItsDescriptorAboveTheToolsAndCloseOnExec) {
    for (const bool newCalls : {true, false}) {
        SCOPED_TRACE(newCalls ? "F_DUPFD_CLOEXEC" : "F_DUPFD, then F_SETFD");
        kxplatform::setNewDescriptorCalls(newCalls);
        std::string why;
        KxHostLock lock;
        ASSERT_EQ(lock.tryTake(why), KxHostLock::Held) << why;
        const int fd = kxplatform::heldLockDescriptor();
        EXPECT_GT(fd, 3);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_THAT(run(kHelper + " fds").out, HasSubstr("\n3 " + lockFile() + "\n"));
    }
    kxplatform::setNewDescriptorCalls(true);
}

// What another user could have planted in a world-writable /run/lock (Debian's is) is refused
// with the reason; a file of ours is never truncated.
TEST_F(HostLockTest, RefusesWhatAnotherUserCouldHavePlanted) {
    const uid_t stranger = 4321;
    struct Row {
        const char* name;
        std::function<void(const std::string& dir, const std::string& file)> plant;
        std::string why;
    };
    const Row rows[] = {
        {"a directory of another user",
         [&](const std::string& d, const std::string&) {
             ::mkdir(d.c_str(), 0755);
             (void)!::chown(d.c_str(), stranger, stranger);
         },
         "the directory " + lockDir() + " belongs to uid 4321"},
        {"a directory others may write",
         [](const std::string& d, const std::string&) {
             ::mkdir(d.c_str(), 0755);
             ::chmod(d.c_str(), 0777);
         },
         "the directory " + lockDir() + " can be written by other users"},
        {"a link in place of the directory",
         [&](const std::string& d, const std::string&) { (void)!::symlink(dir.path().c_str(), d.c_str()); },
         lockDir() + " is not a directory"},
        {"a file of another user",
         [&](const std::string& d, const std::string& f) {
             ::mkdir(d.c_str(), 0755);
             ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600));
             (void)!::chown(f.c_str(), stranger, stranger);
         },
         lockFile() + " belongs to uid 4321"},
        {"a file others may write",
         [](const std::string& d, const std::string& f) {
             ::mkdir(d.c_str(), 0755);
             ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600));
             ::chmod(f.c_str(), 0666);
         },
         lockFile() + " can be written by other users"},
        {"a link in place of the file",
         [&](const std::string& d, const std::string& f) {
             ::mkdir(d.c_str(), 0755);
             (void)!::symlink(dir.file("elsewhere").c_str(), f.c_str());
         },
         lockFile() + " is a symbolic link"},
        {"a FIFO in place of the file",
         [](const std::string& d, const std::string& f) {
             ::mkdir(d.c_str(), 0755);
             ::mkfifo(f.c_str(), 0600);
         },
         lockFile() + " is not a regular file"},
        {"a hard link to a file of root's",
         [&](const std::string& d, const std::string& f) {
             ::mkdir(d.c_str(), 0755);
             const std::string other = dir.file("other");
             ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600));
             (void)!::link(other.c_str(), f.c_str());
         },
         lockFile() + " has 2 links"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(lockDir());
        std::filesystem::remove(dir.file("other"));
        row.plant(lockDir(), lockFile());
        KxHostLock lock;
        std::string why;
        EXPECT_EQ(lock.tryTake(why), KxHostLock::Failed);
        EXPECT_EQ(why, row.why);
        EXPECT_FALSE(exists(dir.file("elsewhere")));
    }
    std::filesystem::remove_all(lockDir());
    ::mkdir(lockDir().c_str(), 0755);
    const int fd = ::open(lockFile().c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
    KxHostLock lock;
    std::string why;
    EXPECT_EQ(lock.tryTake(why), KxHostLock::Held) << why;
    EXPECT_EQ(readWhole(lockFile()), "keep");
}

}  // namespace
