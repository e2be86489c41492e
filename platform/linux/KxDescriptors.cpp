// Close-on-exec descriptors, with the fallbacks for kernels that cannot make them so at once.
#include "KxDescriptors.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kxplatform {

namespace {

// Constant-initialised: the wake pipe (KxHostState.cpp) is made while the library loads, perhaps
// before this file's dynamic initialisation.
std::atomic<bool> g_newCalls{true};

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

int markCloseOnExec(int fd, bool nonBlocking) {
    if (fd < 0) return -1;
    bool marked = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    if (marked && nonBlocking) {
        const int flags = ::fcntl(fd, F_GETFL);
        marked = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (marked) return fd;
    closeKeepingErrno(fd);
    return -1;
}

int duplicateCloseOnExec(int fd, int lowest) {
    if (g_newCalls.load()) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        if (copy >= 0 || errno != EINVAL) return copy;
    }
    return markCloseOnExec(::fcntl(fd, F_DUPFD, lowest), false);
}

bool pipeCloseOnExec(int fds[2], bool nonBlocking) {
    int ends[2];
#ifdef SYS_pipe2
    if (g_newCalls.load()) {
        // Through syscall(), not glibc's pipe2(), which came with glibc 2.9: a program that names
        // pipe2 does not load at all where the C library is older, so the fallback below could
        // never run there. A kernel without the call says ENOSYS.
        if (::syscall(SYS_pipe2, ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0) {
            fds[0] = ends[0];
            fds[1] = ends[1];
            return true;
        }
        if (errno != ENOSYS) return false;
    }
#endif
    if (::pipe(ends) != 0) return false;
    const int readEnd = markCloseOnExec(ends[0], nonBlocking);
    if (readEnd < 0) {
        closeKeepingErrno(ends[1]);
        return false;
    }
    const int writeEnd = markCloseOnExec(ends[1], nonBlocking);
    if (writeEnd < 0) {
        closeKeepingErrno(readEnd);
        return false;
    }
    fds[0] = readEnd;
    fds[1] = writeEnd;
    return true;
}

void setNewDescriptorCalls(bool use) {
    g_newCalls.store(use);
}

int writeWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

bool readWhole(int fd, std::size_t limit, std::string& text, int& error) {
    char buffer[8192];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

}  // namespace kxplatform
