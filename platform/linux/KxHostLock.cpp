// The host's locks: flock(2) on files of ours in root-owned directories under /run/lock.
#include "kxplatform/KxHostLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "KxDescriptors.h"
#include "KxHostState.h"
#include "KxPlatformCore.h"

namespace {

using kxplatform::errnoText;
using kxplatform::SteadyClock;

using kxplatform::Fd;

constexpr char kDirectory[] = "kxiscsi";
constexpr char kFile[] = "node-db.lock";
constexpr char kTargets[] = "targets";
// The runner hands the locks on as descriptors 3 and 4; one above those is never the target of
// its dup2.
constexpr int kLowestDescriptor = 10;
// A target's name as a file name: longer than this, its encoding is cut and a hash of the whole
// name stands for the rest (NAME_MAX is 255).
constexpr std::size_t kLongestName = 200;

// What the thread's outermost holder holds, while heldLockDescriptor() says it holds one: the
// whole database, or the records of t_target.
thread_local bool t_whole = false;
thread_local std::string t_target;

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

// Opens the directory `name` below `parent` (its path `path`), made by root where it is missing,
// refusing one that another user could have planted. -1 with `why` when it cannot.
int openTrustedDirectory(int parent, const char* name, const std::string& path, std::string& why) {
    // Only root makes it: one that a user made on a world-writable /run/lock is refused.
    if (::geteuid() == 0 && ::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + path + ": " + errnoText(errno);
        return -1;
    }
    const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int e = errno;
        why = e == ENOENT                  ? path + " does not exist (root makes it)"
              : e == ELOOP || e == ENOTDIR ? path + " is not a directory"
                                           : "cannot open " + path + ": " + errnoText(e);
        return -1;
    }
    struct stat st {};
    if (::fstat(dir, &st) != 0) {
        why = "cannot examine " + path + ": " + errnoText(errno);
        ::close(dir);
        return -1;
    }
    why = untrusted(st, "the directory " + path);
    if (!why.empty()) {
        ::close(dir);
        return -1;
    }
    return dir;
}

// Opens the lock file `name` in `dir` (its path `path`), refusing what another user could have
// planted, as a descriptor above the runner's. -1 with `why` when it cannot.
int openLockFileAt(int dir, const std::string& name, const std::string& path, std::string& why) {
    // Read-only is all flock needs; O_NONBLOCK keeps a FIFO in its place from blocking the open.
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        const int e = errno;
        why = e == ELOOP ? path + " is a symbolic link" : "cannot open " + path + ": " + errnoText(e);
        return -1;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        why = "cannot examine " + path + ": " + errnoText(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return -1;
    }
    if (st.st_nlink != 1) {
        why = path + " has " + std::to_string(st.st_nlink) + " links";
        return -1;
    }
    why = untrusted(st, path);
    if (!why.empty()) return -1;
    const int fd = kxplatform::duplicateCloseOnExec(file.get(), kLowestDescriptor);
    if (fd < 0) why = "cannot keep " + path + " open: " + errnoText(errno);
    return fd;
}

// The file name of a target's lock: its name with every byte but [A-Za-z0-9.:-] as %XX, so that
// no two targets share one (but past kLongestName, where a hash stands for the rest).
std::string targetFileName(const std::string& target) {
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (const unsigned char c : target) {
        if (std::isalnum(c) != 0 || c == '.' || c == ':' || c == '-') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    if (name.size() > kLongestName) {
        // FNV-1a: only a wish for two long names to differ, never a promise they do (two that
        // share a file only wait for each other).
        std::uint64_t hash = 14695981039346656037ULL;
        for (const unsigned char c : target) hash = (hash ^ c) * 1099511628211ULL;
        name.resize(kLongestName - 17);
        name += '~';
        for (int shift = 60; shift >= 0; shift -= 4) name += hex[(hash >> shift) & 15];
    }
    return name + ".lock";
}

// Opens the host's lock file, or with a target the target's. -1 with `why` when it cannot.
int openLockFile(const std::string& target, std::string& why) {
    const std::string baseDir = base();
    const std::string dirPath = baseDir + "/" + kDirectory;
    // The system's lock directory may be a link (/var/lock -> ../run/lock); ours never is.
    Fd parent(::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        why = "cannot open " + baseDir + ": " + errnoText(errno);
        return -1;
    }
    Fd dir(openTrustedDirectory(parent.get(), kDirectory, dirPath, why));
    if (dir.get() < 0) return -1;
    if (target.empty()) return openLockFileAt(dir.get(), kFile, dirPath + "/" + kFile, why);
    const std::string targetsPath = dirPath + "/" + kTargets;
    Fd targets(openTrustedDirectory(dir.get(), kTargets, targetsPath, why));
    if (targets.get() < 0) return -1;
    const std::string name = targetFileName(target);
    return openLockFileAt(targets.get(), name, targetsPath + "/" + name, why);
}

// flock without waiting: 0 when it is had, EWOULDBLOCK when another holder has it, else errno.
int lockNow(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

void kxplatform::setHostLockBase(const char* directory) {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_base = directory != nullptr ? directory : "";
}

KxHostLock::KxHostLock() = default;

KxHostLock::KxHostLock(std::string target) : m_target(std::move(target)) {}

KxHostLock::~KxHostLock() {
    release();
    // Opened, but never taken.
    if (m_targetFd >= 0) ::close(m_targetFd);
    if (m_fd >= 0) ::close(m_fd);
}

std::string KxHostLock::path() {
    return base() + "/" + kDirectory + "/" + kFile;
}

std::string KxHostLock::targetPath(const std::string& target) {
    return base() + "/" + kDirectory + "/" + kTargets + "/" + targetFileName(target);
}

KxHostLock::Status KxHostLock::tryTake(std::string& why) {
    m_answer = path();
    if (m_held) return Held;
    if (kxplatform::heldLockDescriptor() >= 0) {
        // flock on a second open file of this process would wait for the first: nest instead,
        // where the lock held covers this one.
        if (t_whole || (!m_target.empty() && m_target == t_target)) {
            m_held = m_nested = true;
            return Held;
        }
        why = "this thread holds the lock of target " + t_target + ", inside which " +
              (m_target.empty() ? std::string("the whole node database's") : "target " + m_target + "'s") +
              " cannot be taken";
        return Failed;
    }
    if (m_fd < 0) {
        m_fd = openLockFile({}, why);
        if (m_fd < 0) return Failed;
    }
    if (!m_target.empty() && m_targetFd < 0) {
        m_answer = targetPath(m_target);
        m_targetFd = openLockFile(m_target, why);
        if (m_targetFd < 0) return Failed;
        m_answer = path();
    }
    int error = lockNow(m_fd, m_target.empty() ? LOCK_EX : LOCK_SH);
    if (error == EWOULDBLOCK) return Busy;
    if (error != 0) {
        why = "cannot lock " + path() + ": " + errnoText(error);
        return Failed;
    }
    if (!m_target.empty()) {
        // The host's lock before the target's, by every holder: none waits for the host's while
        // it holds a target's that another waits for.
        m_answer = targetPath(m_target);
        error = lockNow(m_targetFd, LOCK_EX);
        if (error != 0) {
            ::flock(m_fd, LOCK_UN);
            if (error == EWOULDBLOCK) return Busy;
            why = "cannot lock " + m_answer + ": " + errnoText(error);
            return Failed;
        }
    }
    m_held = true;
    kxplatform::setHeldLockDescriptor(m_fd);
    kxplatform::setHeldTargetLockDescriptor(m_targetFd);
    t_whole = m_target.empty();
    t_target = m_target;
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
    if (m_targetFd >= 0) {
        ::flock(m_targetFd, LOCK_UN);
        ::close(m_targetFd);
        m_targetFd = -1;
    }
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
    kxplatform::setHeldLockDescriptor(-1);
    kxplatform::setHeldTargetLockDescriptor(-1);
    t_whole = false;
    t_target.clear();
}

bool KxHostLock::narrowTo(const std::string& target) {
    if (!m_held || m_nested || !m_target.empty() || target.empty()) return false;
    std::string why;
    const int targetFd = openLockFile(target, why);
    if (targetFd < 0) return false;
    // Free unless a killed holder's tool keeps it, which it cannot while this object holds the
    // whole database's: it would hold the host's lock shared too.
    if (lockNow(targetFd, LOCK_EX) != 0) {
        ::close(targetFd);
        return false;
    }
    // Holding the target's lock, the host's goes from exclusive to shared. Linux makes that one
    // step; a kernel that lets another holder in between (the conversion is not promised to be
    // atomic) leaves this one to wait for the host's shared lock while it holds the target's,
    // which no holder of the host's exclusive lock ever waits for.
    int error = lockNow(m_fd, LOCK_SH);
    const kxplatform::SteadyClock::time_point giveUp =
        kxplatform::SteadyClock::now() + std::chrono::seconds(kWaitSeconds);
    std::chrono::milliseconds pause = kFirstPause;
    while (error == EWOULDBLOCK && !kxplatform::hostStopping() && kxplatform::SteadyClock::now() < giveUp) {
        kxplatform::waitReadable(-1, pause);
        pause = std::min(pause * 2, kLongestPause);
        error = lockNow(m_fd, LOCK_SH);
    }
    if (error != 0) {
        // No lock is left: the next take of the object's caller starts afresh.
        ::flock(targetFd, LOCK_UN);
        ::close(targetFd);
        release();
        return false;
    }
    m_target = target;
    m_targetFd = targetFd;
    kxplatform::setHeldTargetLockDescriptor(m_targetFd);
    t_whole = false;
    t_target = m_target;
    return true;
}
