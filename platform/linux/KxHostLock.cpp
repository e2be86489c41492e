// The host lock: flock(2) on a file of ours in a root-owned directory under /run/lock.
#include "kxplatform/KxHostLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "KxDescriptors.h"
#include "KxHostState.h"
#include "KxPlatformCore.h"

namespace {

using kxplatform::errnoText;
using kxplatform::SteadyClock;

constexpr char kDirectory[] = "kxiscsi";
constexpr char kFile[] = "node-db.lock";
// The runner hands the lock on as descriptor 3; one above that is never the target of its dup2.
constexpr int kLowestDescriptor = 10;

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{100};

std::mutex g_baseMutex;
std::string g_base;  // guarded by g_baseMutex; empty: the system's lock directory

std::string base() {
    {
        std::lock_guard<std::mutex> lock(g_baseMutex);
        if (!g_base.empty()) return g_base;
    }
    struct stat st {};
    // RHEL 5 and 6 have no /run; there /var/lock is the place.
    return ::stat("/run", &st) == 0 ? "/run/lock" : "/var/lock";
}

// Why a directory or the lock file may not be trusted, or "" when it may: it must belong to root
// or to us, and nobody else may write it.
std::string untrusted(const struct stat& st, const std::string& what) {
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me) return what + " belongs to uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " can be written by other users";
    return "";
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Opens the lock file, refusing what another user could have planted. -1 with `why` when it
// cannot.
int openLockFile(std::string& why) {
    const std::string baseDir = base();
    const std::string dirPath = baseDir + "/" + kDirectory;
    const std::string filePath = dirPath + "/" + kFile;
    // The system's lock directory may be a link (/var/lock -> ../run/lock); ours never is.
    Fd parent(::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        why = "cannot open " + baseDir + ": " + errnoText(errno);
        return -1;
    }
    // Only root makes the directory: one that a user made on a world-writable /run/lock is refused.
    if (::geteuid() == 0 && ::mkdirat(parent.get(), kDirectory, 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + dirPath + ": " + errnoText(errno);
        return -1;
    }
    Fd dir(::openat(parent.get(), kDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0) {
        const int e = errno;
        why = e == ENOENT                  ? dirPath + " does not exist (root makes it)"
              : e == ELOOP || e == ENOTDIR ? dirPath + " is not a directory"
                                           : "cannot open " + dirPath + ": " + errnoText(e);
        return -1;
    }
    if (::fstat(dir.get(), &st) != 0) {
        why = "cannot examine " + dirPath + ": " + errnoText(errno);
        return -1;
    }
    why = untrusted(st, "the directory " + dirPath);
    if (!why.empty()) return -1;
    // Read-only is all flock needs; O_NONBLOCK keeps a FIFO in its place from blocking the open.
    Fd file(::openat(dir.get(), kFile, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        const int e = errno;
        why = e == ELOOP ? filePath + " is a symbolic link" : "cannot open " + filePath + ": " + errnoText(e);
        return -1;
    }
    if (::fstat(file.get(), &st) != 0) {
        why = "cannot examine " + filePath + ": " + errnoText(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = filePath + " is not a regular file";
        return -1;
    }
    if (st.st_nlink != 1) {
        why = filePath + " has " + std::to_string(st.st_nlink) + " links";
        return -1;
    }
    why = untrusted(st, filePath);
    if (!why.empty()) return -1;
    const int fd = kxplatform::duplicateCloseOnExec(file.get(), kLowestDescriptor);
    if (fd < 0) why = "cannot keep " + filePath + " open: " + errnoText(errno);
    return fd;
}

}  // namespace

void kxplatform::setHostLockBase(const char* directory) {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_base = directory != nullptr ? directory : "";
}

KxHostLock::KxHostLock() = default;

KxHostLock::~KxHostLock() {
    release();
    if (m_fd >= 0) ::close(m_fd);  // opened, but never taken
}

std::string KxHostLock::path() {
    return base() + "/" + kDirectory + "/" + kFile;
}

KxHostLock::Status KxHostLock::tryTake(std::string& why) {
    if (m_held) return Held;
    if (kxplatform::heldLockDescriptor() >= 0) {
        // flock on a second open file of this process would wait for the first: nest instead.
        m_held = m_nested = true;
        return Held;
    }
    if (m_fd < 0) {
        m_fd = openLockFile(why);
        if (m_fd < 0) return Failed;
    }
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Busy;
        why = "cannot lock " + path() + ": " + errnoText(errno);
        return Failed;
    }
    m_held = true;
    kxplatform::setHeldLockDescriptor(m_fd);
    return Held;
}

KxHostLock::Status KxHostLock::take(std::string& why, int seconds) {
    const SteadyClock::time_point giveUp = SteadyClock::now() + std::chrono::seconds(seconds);
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        if (kxplatform::hostStopping()) {
            why = "the host is stopping";
            return Stopping;
        }
        const Status status = tryTake(why);
        if (status != Busy) return status;
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= giveUp) {
            why = "another holder kept it for " + std::to_string(seconds) + " s";
            return TimedOut;
        }
        // flock cannot wait with a bound of its own (short of a timer signal, which a library
        // must not take): ask again, more and more rarely.
        kxplatform::waitReadable(-1, std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(giveUp - now)));
        pause = std::min(pause * 2, kLongestPause);
    }
}

void KxHostLock::release() {
    if (!m_held) return;
    m_held = false;
    if (m_nested) {
        m_nested = false;
        return;
    }
    // LOCK_UN ends the lock of the open file, also in a process the tool left behind with a copy
    // of the descriptor (a daemon it started): only a caller killed before this point leaves the
    // lock to the programs it ran, and the kernel drops it when the last of them ends.
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
    kxplatform::setHeldLockDescriptor(-1);
}
