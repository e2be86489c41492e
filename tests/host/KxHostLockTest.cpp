// The host lock for real, in a directory of the test's own in place of /run/lock.
#include <fcntl.h>
#include <sys/file.h>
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

    // What another thread (another open file of the lock) gets from tryTake now, for the whole
    // node database or, with a target, for that target's records.
    static KxHostLock::Status fromAnotherThread(const std::string& target = {}) {
        KxHostLock::Status status = KxHostLock::Failed;
        std::thread([&] {
            KxHostLock other(target);
            std::string why;
            status = other.tryTake(why);
        }).join();
        return status;
    }

    std::string lockDir() const { return dir.file("kxiscsi"); }
    std::string lockFile() const { return dir.file("kxiscsi/node-db.lock"); }
    std::string targetFile(const std::string& name) const { return dir.file("kxiscsi/targets/" + name + ".lock"); }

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

// The changes of different targets' records run at once; those of one target, and anything
// beside a change of the whole database, take turns.
TEST_F(HostLockTest, TargetsTakeTurnsOnlyWithThemselvesAndWithTheWholeDatabase) {
    const std::string a = "iqn.2026-12.test:a", b = "iqn.2026-12.test:b";
    struct Row {
        const char* name;
        std::string held;   // the scope a first thread holds ("" the whole database)
        std::string asked;  // what a second thread asks for
        KxHostLock::Status answer;
    };
    const Row rows[] = {
        {"two targets", a, b, KxHostLock::Held},
        {"one target twice", a, a, KxHostLock::Busy},
        {"the whole database beside a target", a, "", KxHostLock::Busy},
        {"a target beside the whole database", "", a, KxHostLock::Busy},
        {"the whole database twice", "", "", KxHostLock::Busy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KxHostLock first(row.held);
        std::string why;
        ASSERT_EQ(first.tryTake(why), KxHostLock::Held) << why;
        EXPECT_EQ(fromAnotherThread(row.asked), row.answer);
        first.release();
        EXPECT_EQ(fromAnotherThread(row.asked), KxHostLock::Held) << "released";
    }
    // A waiter for a target's lock says which file it waits for.
    KxHostLock first(a);
    std::string why;
    ASSERT_EQ(first.tryTake(why), KxHostLock::Held);
    std::thread([&] {
        KxHostLock other(a);
        std::string reason;
        EXPECT_EQ(other.tryTake(reason), KxHostLock::Busy);
        EXPECT_EQ(other.answerPath(), targetFile(a));
        EXPECT_EQ(other.take(reason, 1), KxHostLock::TimedOut);
        KxHostLock whole;
        EXPECT_EQ(whole.tryTake(reason), KxHostLock::Busy);
        EXPECT_EQ(whole.answerPath(), lockFile());
    }).join();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("kxiscsi/targets").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(targetFile(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A thread nests a lock inside one it holds where that one covers it, and refuses at once one
// it does not cover: waiting there would wait for itself, or break the order (host, then target).
TEST_F(HostLockTest, NestsWhereTheHeldLockCoversIt) {
    const std::string a = "iqn.2026-12.test:a", b = "iqn.2026-12.test:b";
    struct Row {
        const char* name;
        std::string outer;
        std::string inner;
        KxHostLock::Status answer;
        std::string why;
    };
    const Row rows[] = {
        {"a target inside the whole database", "", a, KxHostLock::Held, ""},
        {"the target inside itself", a, a, KxHostLock::Held, ""},
        {"another target inside a target", a, b, KxHostLock::Failed,
         "this thread holds the lock of target " + a + ", inside which target " + b + "'s cannot be taken"},
        {"the whole database inside a target", a, "", KxHostLock::Failed,
         "this thread holds the lock of target " + a + ", inside which the whole node database's cannot be taken"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KxHostLock outer(row.outer);
        std::string why;
        ASSERT_EQ(outer.tryTake(why), KxHostLock::Held) << why;
        {
            KxHostLock inner(row.inner);
            why.clear();
            EXPECT_EQ(inner.tryTake(why), row.answer);
            EXPECT_EQ(why, row.why);
        }
        EXPECT_EQ(fromAnotherThread(row.outer), KxHostLock::Busy) << "the inner holder's end released the outer one";
    }
}

// The whole database's lock, narrowed to a target's, lets the other targets' changes in and
// keeps the target's own and the whole database's out, with no moment between in which neither
// lock covered the target.
TEST_F(HostLockTest, NarrowingKeepsTheTargetAndLetsTheOthersIn) {
    const std::string a = "iqn.2026-12.test:a", b = "iqn.2026-12.test:b";
    KxHostLock lock;
    std::string why;
    ASSERT_EQ(lock.tryTake(why), KxHostLock::Held);
    EXPECT_EQ(fromAnotherThread(b), KxHostLock::Busy);
    ASSERT_TRUE(lock.narrowTo(a));
    EXPECT_EQ(lock.target(), a);
    EXPECT_EQ(fromAnotherThread(b), KxHostLock::Held);
    EXPECT_EQ(fromAnotherThread(a), KxHostLock::Busy);
    EXPECT_EQ(fromAnotherThread(), KxHostLock::Busy);
    EXPECT_FALSE(lock.narrowTo(b)) << "a target's lock is narrow already";
    EXPECT_THAT(run(kHelper + " fds").out, HasSubstr("\n4 " + targetFile(a) + "\n"));
    lock.release();
    EXPECT_EQ(fromAnotherThread(), KxHostLock::Held);

    // Where another holder keeps the target's lock, the whole database's stays as it was.
    KxHostLock whole;
    ASSERT_EQ(whole.tryTake(why), KxHostLock::Held);
    const int fd = ::open(targetFile(a).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(whole.narrowTo(a));
    EXPECT_TRUE(whole.target().empty());
    EXPECT_EQ(fromAnotherThread(b), KxHostLock::Busy);
    ::close(fd);
}

// A target's lock file is named by the target, each byte a file name could not hold safely as
// %XX, so that no two targets share a file; a name too long for a file name is cut, with a hash
// of the whole name after it.
TEST_F(HostLockTest, ATargetsFileIsNamedByTheTarget) {
    const std::string longName = "iqn.2026-12.test:" + std::string(230, 'x');
    struct Row {
        const char* name;
        std::string target;
        std::string file;
    };
    const Row rows[] = {
        {"a plain name", "iqn.2026-12.test:vol-1.a", "iqn.2026-12.test:vol-1.a"},
        {"a slash, a blank, a percent sign, a line break", "iqn.x/../y z%\n", "iqn.x%2F..%2Fy%20z%25%0A"},
        {"a name of dots", "..", ".."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(KxHostLock::targetPath(row.target), targetFile(row.file));
        KxHostLock lock(row.target);
        std::string why;
        EXPECT_EQ(lock.tryTake(why), KxHostLock::Held) << why;
        EXPECT_TRUE(exists(targetFile(row.file)));
    }
    const std::string path = KxHostLock::targetPath(longName);
    const std::string file = path.substr(path.rfind('/') + 1);
    EXPECT_LE(file.size(), 200u + 5u);
    EXPECT_EQ(file.compare(0, 30, longName.substr(0, 30)), 0);
    EXPECT_NE(path, KxHostLock::targetPath(longName + "y")) << "two long names that differ at the end";
    KxHostLock lock(longName);
    std::string why;
    EXPECT_EQ(lock.tryTake(why), KxHostLock::Held) << why;
}

// A tool the holder runs inherits the lock, as descriptor 3 (a target's as 4) and as nothing else:
// so the lock lasts while the tool runs, even when its caller is killed, and no other descriptor
// leaks with it.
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
    {
        // With a target's lock, that lock as descriptor 4 beside the host's.
        KxHostLock lock("iqn.2026-12.test:a");
        ASSERT_EQ(lock.tryTake(why), KxHostLock::Held);
        const Outcome r = run(kHelper + " fds");
        EXPECT_THAT(r.out, HasSubstr("\n3 " + lockFile() + "\n"));
        EXPECT_THAT(r.out, HasSubstr("\n4 " + targetFile("iqn.2026-12.test:a") + "\n"));
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    }

    const std::string started = dir.file("started");
    const std::string done = dir.file("done");
    const pid_t caller = ::fork();
    if (caller == 0) {
        KxHostLock lock("iqn.2026-12.test:a");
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
        EXPECT_EQ(fromAnotherThread("iqn.2026-12.test:a"), KxHostLock::Busy) << "the lock went with its killed caller";
        EXPECT_EQ(fromAnotherThread(), KxHostLock::Busy) << "the host's shared lock went with its killed caller";
        EXPECT_EQ(fromAnotherThread("iqn.2026-12.test:b"), KxHostLock::Held) << "another target waits for it";
    }
    // Once the tool is gone too, the lock of the dead is no one's: the next caller gets it.
    ASSERT_EQ(markedPid(done), tool);
    KxHostLock next("iqn.2026-12.test:a");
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
    // The targets' directory and files are held to the same.
    std::filesystem::remove_all(lockDir());
    ::mkdir(lockDir().c_str(), 0755);
    ::mkdir(dir.file("kxiscsi/targets").c_str(), 0755);
    (void)!::chown(dir.file("kxiscsi/targets").c_str(), stranger, stranger);
    {
        KxHostLock lock("iqn.2026-12.test:a");
        std::string why;
        EXPECT_EQ(lock.tryTake(why), KxHostLock::Failed);
        EXPECT_EQ(why, "the directory " + dir.file("kxiscsi/targets") + " belongs to uid 4321");
        EXPECT_EQ(lock.answerPath(), targetFile("iqn.2026-12.test:a"));
    }
    std::filesystem::remove_all(dir.file("kxiscsi/targets"));
    ::mkdir(dir.file("kxiscsi/targets").c_str(), 0755);
    (void)!::symlink(dir.file("elsewhere").c_str(), targetFile("iqn.2026-12.test:a").c_str());
    {
        KxHostLock lock("iqn.2026-12.test:a");
        std::string why;
        EXPECT_EQ(lock.tryTake(why), KxHostLock::Failed);
        EXPECT_EQ(why, targetFile("iqn.2026-12.test:a") + " is a symbolic link");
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
