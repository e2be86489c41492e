// Waiting for the kernel's device events: the uevent netlink socket, which the kernel writes to
// whether or not udev runs, and inotify on /dev, where devtmpfs or udev make and remove the nodes.
// The events are a wake-up (the caller looks at the tree again after each one), and a ledger of
// which events of each block device udev has announced as processed.
#include <arpa/inet.h>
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
#include <string_view>
#include <thread>

#include "KxDescriptors.h"
#include "KxStorageTreeAt.h"
#include "KxSysfs.h"
#include "kxtk/KxNumbers.h"

namespace kxplatform {

namespace {

constexpr uint32_t kNodeEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

// Without any listener the caller's loop still has to look again now and then.
constexpr int kBlindPollMs = 100;

// The netlink groups of the uevent socket: the kernel's events, and udev's announcements of the
// events it has processed (libudev's "udev" monitor).
constexpr uint32_t kKernelGroup = 1;
constexpr uint32_t kUdevGroup = 2;

// The header udev puts before the properties of an announcement (libudev's monitor, the same
// since udev 1xx): "libudev\0", the magic 0xfeedcafe in network order, then its own size and
// where the properties are, in the sender's order.
constexpr char kUdevPrefix[] = "libudev";
constexpr uint32_t kUdevMagic = 0xfeedcafe;
struct UdevHeader {
    char prefix[8];
    uint32_t magic;
    uint32_t headerSize;
    uint32_t propertiesOffset;
    uint32_t propertiesLength;
};

// A burst of events (a scan of many LUNs, with udev's announcements of each) must not be lost
// before we read it; a lost one costs the ledger its certainty (it then falls back on udev's
// queue) and a look, no more.
constexpr int kReceiveBytes = 8 << 20;

int openUevents(bool& udev) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    // The socket's type flags came with 2.6.27; an older kernel refuses them.
    if (fd < 0 && errno == EINVAL) fd = markCloseOnExec(::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT), true);
    if (fd < 0) return -1;
    // SO_RCVBUFFORCE passes the system's limit (rmem_max, about 200 kB), which only root may.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBytes, sizeof kReceiveBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBytes, sizeof kReceiveBytes);
    }
    // Who sent an announcement: only root's count.
    const int on = 1;
    udev = ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup | (udev ? kUdevGroup : 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        address.nl_groups = kKernelGroup;
        udev = false;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

void watchMapper(const std::string& devRoot, int inotifyFd) {
    // Adding a watch again only updates it, so this is safe on every wait.
    ::inotify_add_watch(inotifyFd, (devRoot + "/mapper").c_str(), kNodeEvents | IN_ONLYDIR);
}

// Reads everything queued on the uevent socket into `ledger` (when given); true when there was
// something (or the queue overflowed).
bool drainUevents(int fd, UeventLedger* ledger) {
    bool any = false;
    char buffer[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            if (ledger != nullptr) ledger->lost = true;
            continue;
        }
        if (n < 0) return any;
        any = true;
        if (ledger == nullptr || n == 0 || (message.msg_flags & MSG_TRUNC) != 0) continue;
        bool root = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                root = credentials.uid == 0;
            }
        }
        noteUevent(*ledger, std::string_view(buffer, static_cast<size_t>(n)), from.nl_pid, root);
    }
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

// The block device an event is of, and its sequence number, from its NUL-separated properties.
struct EventOf {
    std::string_view subsystem;
    std::string_view name;
    unsigned long long sequence = 0;
};

EventOf readProperties(std::string_view properties) {
    EventOf event;
    while (!properties.empty()) {
        const size_t end = std::min(properties.find('\0'), properties.size());
        const std::string_view property = properties.substr(0, end);
        properties.remove_prefix(std::min(end + 1, properties.size()));
        const size_t equal = property.find('=');
        if (equal == std::string_view::npos) continue;
        const std::string_view key = property.substr(0, equal);
        const std::string_view value = property.substr(equal + 1);
        if (key == "SUBSYSTEM") {
            event.subsystem = value;
        } else if (key == "DEVNAME") {
            // The kernel names the node below /dev ("sdb", "mapper/x" never: "dm-0"); udev gives
            // its path ("/dev/sdb"). The kernel name is the last part of either.
            const size_t slash = value.rfind('/');
            event.name = slash == std::string_view::npos ? value : value.substr(slash + 1);
        } else if (key == "SEQNUM") {
            event.sequence = kxtk::decimal<unsigned long long>(value, {}, 0).value_or(0);
        }
    }
    return event;
}

}  // namespace

void noteUevent(UeventLedger& ledger, std::string_view message, unsigned senderPort, bool senderRoot) {
    const bool udev = message.size() >= sizeof(UdevHeader) &&
                      message.compare(0, sizeof kUdevPrefix, std::string_view(kUdevPrefix, sizeof kUdevPrefix)) == 0;
    std::string_view properties;
    if (udev) {
        if (senderPort == 0 || !senderRoot) return;
        UdevHeader header{};
        std::memcpy(&header, message.data(), sizeof header);
        if (ntohl(header.magic) != kUdevMagic || header.propertiesOffset < sizeof header ||
            header.propertiesOffset > message.size() ||
            header.propertiesLength > message.size() - header.propertiesOffset) {
            return;
        }
        properties = message.substr(header.propertiesOffset, header.propertiesLength);
    } else {
        // Only the kernel sends from port 0; its first string is "ACTION@DEVPATH".
        if (senderPort != 0) return;
        const size_t first = message.find('\0');
        if (first == std::string_view::npos || message.substr(0, first).find('@') == std::string_view::npos) return;
        properties = message.substr(first + 1);
    }
    const EventOf event = readProperties(properties);
    if (event.subsystem != "block" || event.name.empty() || event.sequence == 0) return;
    UeventLedger::Device& device = ledger.devices[std::string(event.name)];
    unsigned long long& last = udev ? device.udev : device.kernel;
    last = std::max(last, event.sequence);
}

bool udevQueueEmptyAt(const std::string& udevRun) {
    return !pathExists(udevRun + "/queue");
}

bool udevDoneIn(const UeventLedger& ledger, const std::string& name, const std::string& udevRun) {
    if (!ledger.udevHeard || ledger.lost) return udevQueueEmptyAt(udevRun);
    const auto device = ledger.devices.find(name);
    // udev processes the events of one device in their order and announces each: the last one
    // announced tells how far it is.
    return device == ledger.devices.end() || device->second.udev >= device->second.kernel;
}

void openStorageEvents(const std::string& devRoot, bool uevents, int& ueventFd, int& inotifyFd, UeventLedger* ledger) {
    bool udev = false;
    ueventFd = uevents ? openUevents(udev) : -1;
    if (ledger != nullptr) ledger->udevHeard = ueventFd >= 0 && udev;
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

bool waitStorageEvents(const std::string& devRoot, int ueventFd, int inotifyFd, int milliseconds,
                       UeventLedger* ledger) {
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
            const bool read = fds[i].fd == ueventFd ? drainUevents(fds[i].fd, ledger) : drain(fds[i].fd);
            // An error on a listener must not turn this into a busy loop: it counts as a wake-up.
            if (read || (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) any = true;
        }
        if (any || left <= 0) return any;
    }
}

void readUevents(int ueventFd, UeventLedger& ledger) {
    if (ueventFd >= 0) drainUevents(ueventFd, &ledger);
}

void closeStorageEvents(int& ueventFd, int& inotifyFd) {
    for (int* fd : {&ueventFd, &inotifyFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace kxplatform

struct KxStorageEvents::Ledger : kxplatform::UeventLedger {};

KxStorageEvents::KxStorageEvents() : m_ledger(new Ledger) {
    kxplatform::openStorageEvents("/dev", true, m_uevents, m_inotify, m_ledger);
}

KxStorageEvents::~KxStorageEvents() {
    kxplatform::closeStorageEvents(m_uevents, m_inotify);
    delete m_ledger;
}

bool KxStorageEvents::wait(int milliseconds) {
    return kxplatform::waitStorageEvents("/dev", m_uevents, m_inotify, milliseconds, m_ledger);
}

bool KxStorageEvents::udevDone(const std::string& name) {
    kxplatform::readUevents(m_uevents, *m_ledger);
    return kxplatform::udevDoneIn(*m_ledger, name, "/run/udev");
}

std::int64_t KxStorageEvents::now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
