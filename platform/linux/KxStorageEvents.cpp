// Waiting for the kernel's device events: the uevent netlink socket, which the kernel writes to
// whether or not udev runs, and inotify on /dev, where devtmpfs or udev make and remove the nodes.
// The events are only a wake-up: the caller looks at the tree again after each one.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "KxDescriptors.h"
#include "KxStorageTreeAt.h"

namespace kxplatform {

namespace {

constexpr uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

// Without any listener the caller's loop still has to look again now and then.
constexpr int kBlindPollMs = 100;

int openUevents() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    // The socket's type flags came with 2.6.27; an older kernel refuses them.
    if (fd < 0 && errno == EINVAL) fd = markCloseOnExec(::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT), true);
    if (fd < 0) return -1;
    // A burst of events (a scan of many LUNs) must not be lost before we read it; a lost one
    // would only cost a later look, though (ENOBUFS counts as an event).
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own uevents, not udev's
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void watchMapper(const std::string& devRoot, int inotifyFd) {
    // Adding a watch again only updates it, so this is safe on every wait.
    ::inotify_add_watch(inotifyFd, (devRoot + "/mapper").c_str(), kNodeEvents | IN_ONLYDIR);
}

// Reads everything queued on `fd`; true when there was something (or the queue overflowed).
bool drain(int fd) {
    bool any = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        return any;
    }
}

}  // namespace

void openStorageEvents(const std::string& devRoot, bool uevents, int& ueventFd, int& inotifyFd) {
    ueventFd = uevents ? openUevents() : -1;
    inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // inotify_init1 came with 2.6.27; inotify itself with 2.6.13.
    if (inotifyFd < 0 && errno == ENOSYS) inotifyFd = markCloseOnExec(::inotify_init(), true);
    if (inotifyFd < 0) return;
    if (::inotify_add_watch(inotifyFd, devRoot.c_str(), kNodeEvents | IN_ONLYDIR) < 0) {
        ::close(inotifyFd);
        inotifyFd = -1;
        return;
    }
    watchMapper(devRoot, inotifyFd);
}

bool waitStorageEvents(const std::string& devRoot, int ueventFd, int inotifyFd, int milliseconds) {
    milliseconds = std::max(milliseconds, 0);
    if (ueventFd < 0 && inotifyFd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, kBlindPollMs)));
        return true;
    }
    // /dev/mapper may have been made since the last wait (by the first map of this boot).
    if (inotifyFd >= 0) watchMapper(devRoot, inotifyFd);
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {ueventFd, inotifyFd}) {
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        bool any = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            // An error on a listener must not turn this into a busy loop: it counts as a wake-up.
            if (drain(fds[i].fd) || (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) any = true;
        }
        if (any || left <= 0) return any;
    }
}

void closeStorageEvents(int& ueventFd, int& inotifyFd) {
    for (int* fd : {&ueventFd, &inotifyFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace kxplatform

KxStorageEvents::KxStorageEvents() {
    kxplatform::openStorageEvents("/dev", true, m_uevents, m_inotify);
}

KxStorageEvents::~KxStorageEvents() {
    kxplatform::closeStorageEvents(m_uevents, m_inotify);
}

bool KxStorageEvents::wait(int milliseconds) {
    return kxplatform::waitStorageEvents("/dev", m_uevents, m_inotify, milliseconds);
}

std::int64_t KxStorageEvents::now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
