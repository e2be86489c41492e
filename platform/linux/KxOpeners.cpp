// The openers of block devices, from /proc/PID/fd and /proc/PID/maps.
#include "KxOpeners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A program that a udev worker runs for a device's event (multipath -u, kpartx, blkid) opens the
// device only for that event, as the worker itself does: a detach right after an attach meets them
// while udev still handles the change events that multipathd triggers on the paths.
bool runByUdev(const std::string& procRoot, const std::string& processDir) {
    const int parent = parentOf(processDir);
    std::string command;
    return parent > 1 && readProcessName(procRoot + "/" + std::to_string(parent), command) && isUdevWorker(command);
}

}  // namespace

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
        if (!readProcessName(dir, command) || isQuietOpener(command) || runByUdev(procRoot, dir)) continue;
        std::set<dev_t> held;
        auto note = [&](dev_t number, std::string node) {
            if (wanted.count(number) == 0 || !held.insert(number).second) return;
            found.push_back(Opener{process, command, number, std::move(node)});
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
