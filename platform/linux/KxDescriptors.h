// Descriptors that are close-on-exec on every kernel the host services run on: made with the
// calls that set the flag as they make the descriptor where the kernel has them, else with the
// older calls and fcntl. Not installed.
//
// On the fallback a descriptor is inheritable between the call that makes it and the fcntl that
// marks it, so a program another thread starts in that instant can inherit it: the runner closes
// what a child must not have where the C library lets it (posix_spawn's closefrom, glibc 2.34).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kxplatform {

// A descriptor closed when it goes out of scope (-1: none).
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(-1); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// A copy of `fd` at descriptor `lowest` or above, close-on-exec: fcntl F_DUPFD_CLOEXEC, or, where
// the kernel does not know that command (EINVAL, before Linux 2.6.24), F_DUPFD and F_SETFD.
// -1 with errno when it cannot be made. `fd` itself is left as it was.
int duplicateCloseOnExec(int fd, int lowest);

// Makes a pipe whose two ends are close-on-exec, and non-blocking when `nonBlocking`: pipe2, or,
// where the kernel has no such call (ENOSYS, before Linux 2.6.27), pipe and fcntl. False with
// errno, and nothing left open, when it cannot.
bool pipeCloseOnExec(int fds[2], bool nonBlocking);

// `fd`, which an older call made, marked close-on-exec, and non-blocking when `nonBlocking`.
// When that fails `fd` is closed and -1 returned with errno; a negative `fd` gives -1 as well.
int markCloseOnExec(int fd, bool nonBlocking);

// Writes all of `text` to `fd`, again after EINTR and a short write. 0, or the errno value of the
// write that failed (EIO for one that wrote nothing).
int writeWhole(int fd, std::string_view text);

// Appends what `fd` holds to `text`, until its end or `limit` bytes in `text` (a caller that
// passes its bound plus one tells a longer file by the size), again after EINTR. False with
// `error` on a read error.
bool readWhole(int fd, std::size_t limit, std::string& text, int& error);

// Whether the calls of newer kernels are made (a test turns them off to run the fallbacks on a
// kernel that has them).
void setNewDescriptorCalls(bool use);

}  // namespace kxplatform
