// The openers of block devices, from /proc/PID/fd and /proc/PID/maps, and the loop devices backed
// by them.
#include "KxOpeners.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KxSysfs.h"
#include "kxtk/KxNumbers.h"

namespace kxplatform {

namespace {

// A /proc entry's pid; -1 for any other entry.
int pidOf(const std::string& entry) {
    return kxtk::decimal<int>(entry, {}, 1).value_or(-1);
}

// The device number `path` leads to when it is a block device node.
bool blockNumber(const std::string& path, dev_t& number) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    number = st.st_rdev;
    return true;
}

std::string linkText(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The path of a maps line: the sixth field, which may hold blanks; "" for an anonymous mapping.
std::string mapsPath(const std::string& line) {
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find(' ', at);
        if (at == std::string::npos) return std::string();
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::string();
    }
    return line.compare(at, 1, "/") == 0 ? line.substr(at) : std::string();
}

bool isUdevWorker(const std::string& command) {
    return command == "systemd-udevd" || command == "(udev-worker)" || command == "udevd";
}

// The parent of the process in `processDir`, from its stat ("PID (COMM) STATE PPID ..."; the name
// may hold blanks and parentheses, so the fields are counted from its last ')'); -1 when unknown.
int parentOf(const std::string& processDir) {
    std::string stat;
    if (!readAttribute(processDir + "/stat", stat)) return -1;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const size_t state = stat.find_first_not_of(' ', close + 1);
    if (state == std::string::npos) return -1;
    const size_t parent = stat.find_first_not_of(' ', stat.find(' ', state));
    if (parent == std::string::npos) return -1;
    return kxtk::decimal<int>(std::string_view(stat).substr(parent, stat.find(' ', parent) - parent), {}, 1)
        .value_or(-1);
}

// The device number that loop device NODE is backed by, as the driver itself says (LOOP_GET_STATUS64,
// every kernel from 2.6 on); false where it cannot say: no such node, no loop device, not bound
// (ENXIO), no privilege. A loop backed by a regular file has lo_rdevice 0.
bool loopBackingNumber(const std::string& node, dev_t& number, bool& bound) {
    bound = true;
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    loop_info64 info{};
    const bool loop = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
    const int rc = loop ? ::ioctl(fd, LOOP_GET_STATUS64, &info) : -1;
    const int error = errno;
    ::close(fd);
    if (rc != 0) {
        if (loop && error == ENXIO) bound = false;
        return false;
    }
    // The kernel's huge_encode_dev is glibc's encoding for every major below 4096.
    number = static_cast<dev_t>(info.lo_rdevice);
    return true;
}

}  // namespace

std::vector<LoopBacking> loopBackingsAt(const std::string& sysRoot, const std::string& devRoot,
                                        const std::vector<dev_t>& devices) {
    std::vector<LoopBacking> found;
    if (devices.empty()) return found;
    const std::set<dev_t> wanted(devices.begin(), devices.end());
    for (const std::string& name : sortedEntries(sysRoot + "/block")) {
        if (name.compare(0, 4, "loop") != 0 || !kxtk::decimal<int>(name.substr(4), {}, 0)) continue;
        dev_t number = 0;
        bool bound = true;
        if (!loopBackingNumber(devRoot + "/" + name, number, bound)) {
            if (!bound) continue;
            // Without the driver's word: the node its backing_file names now, where the kernel
            // keeps one.
            std::string backing;
            if (!readAttribute(sysRoot + "/block/" + name + "/loop/backing_file", backing) ||
                !blockNumber(backing, number))
                continue;
        }
        if (number != 0 && wanted.count(number) != 0) found.push_back(LoopBacking{name, number});
    }
    std::sort(found.begin(), found.end(), [](const LoopBacking& a, const LoopBacking& b) {
        const int na = std::atoi(a.loop.c_str() + 4), nb = std::atoi(b.loop.c_str() + 4);
        return na < nb;
    });
    return found;
}

bool parentIsUdev(const std::string& procRoot, const std::string& processDir) {
    const int parent = parentOf(processDir);
    std::string command;
    return parent > 1 && readProcessName(procRoot + "/" + std::to_string(parent), command) && isUdevWorker(command);
}

bool isQuietOpener(const std::string& command) {
    return command == "multipathd" || isUdevWorker(command);
}

std::vector<Opener> openersAt(const std::string& procRoot, const std::vector<dev_t>& devices, int selfPid) {
    std::vector<Opener> found;
    if (devices.empty()) return found;
    const std::set<dev_t> wanted(devices.begin(), devices.end());
    for (const std::string& pid : sortedEntries(procRoot)) {
        const int process = pidOf(pid);
        if (process < 0 || process == selfPid) continue;
        const std::string dir = procRoot + "/" + pid;
        std::string command;
        if (!readProcessName(dir, command) || isQuietOpener(command)) continue;
        std::set<dev_t> held;
        // Asked only of a process that holds one of the devices.
        int udevChild = -1;
        auto note = [&](dev_t number, std::string node) {
            if (wanted.count(number) == 0 || !held.insert(number).second) return;
            if (udevChild < 0) udevChild = parentIsUdev(procRoot, dir) ? 1 : 0;
            found.push_back(Opener{process, command, number, std::move(node), udevChild == 1});
        };
        for (const std::string& fd : sortedEntries(dir + "/fd")) {
            dev_t number = 0;
            if (kxtk::decimal<int>(fd, {}, 0) && blockNumber(dir + "/fd/" + fd, number))
                note(number, linkText(dir + "/fd/" + fd));
        }
        std::ifstream maps(dir + "/maps");
        for (std::string line; std::getline(maps, line);) {
            const std::string path = mapsPath(line);
            dev_t number = 0;
            if (!path.empty() && blockNumber(path, number)) note(number, path);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Opener& a, const Opener& b) { return a.pid != b.pid ? a.pid < b.pid : a.device < b.device; });
    return found;
}

}  // namespace kxplatform
