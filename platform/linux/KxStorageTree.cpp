// The storage tree, read from sysfs, /dev and /proc: iSCSI sessions with their SCSI devices, block
// devices with what they are built on and what is built on them, mounts and swap areas; and the
// three writes into sysfs and /dev that a volume's life needs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "KxPlatformCore.h"
#include "KxStorageTreeAt.h"
#include "KxSysfs.h"

namespace kxplatform {

namespace {

using kxplatform::realPath;

bool exists(const std::string& path) {
    return pathExists(path);
}

std::vector<std::string> entries(const std::string& dir) {
    return sortedEntries(dir);
}

// A sysfs attribute's text; empty when it cannot be read.
std::string attribute(const std::string& path) {
    std::string text;
    return readAttribute(path, text) ? text : std::string();
}

int intAttribute(const std::string& path, int fallback) {
    int value = fallback;
    return parseInt(attribute(path), NumberForm::Whole, value) == nullptr ? value : fallback;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The digits of `text` after `prefix`, as a number; -1 when `text` is not prefix + digits.
int numberAfter(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    int value = -1;
    const std::string digits = text.substr(prefix.size());
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return -1;
    return parseInt(digits, NumberForm::Whole, value) == nullptr ? value : -1;
}

// "H:C:T:L" as four numbers; false for anything else.
bool parseHctl(const std::string& text, long long (&parts)[4]) {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? text.find(':', at) : text.size();
        if (end == std::string::npos || end == at) return false;
        long long value = 0;
        for (size_t k = at; k < end; ++k) {
            if (text[k] < '0' || text[k] > '9' || value > 1000000000LL) return false;
            value = value * 10 + (text[k] - '0');
        }
        parts[i] = value;
        at = end + 1;
    }
    return true;
}

bool hctlLess(const KxScsiLun& a, const KxScsiLun& b) {
    long long x[4] = {}, y[4] = {};
    parseHctl(a.hctl, x);
    parseHctl(b.hctl, y);
    return std::lexicographical_compare(x, x + 4, y, y + 4);
}

// The block device of a SCSI device directory: block/NAME on current kernels, a "block:NAME"
// link in the directory itself on the oldest ones.
std::string blockOf(const std::string& lunDir) {
    for (const std::string& name : entries(lunDir + "/block")) {
        if (isKernelName(name)) return name;
    }
    for (const std::string& entry : entries(lunDir)) {
        if (entry.compare(0, 6, "block:") == 0 && isKernelName(entry.substr(6))) return entry.substr(6);
    }
    return {};
}

void readConnection(const StorageRoots& roots, KxIscsiSession& session) {
    const std::string prefix = "connection" + std::to_string(session.sid) + ":";
    const std::string classDir = roots.sys + "/class/iscsi_connection";
    for (const std::string& name : entries(classDir)) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string dir = classDir + "/" + name;
        session.address = attribute(dir + "/persistent_address");
        session.port = intAttribute(dir + "/persistent_port", 0);
        if (session.address.empty()) {
            session.address = attribute(dir + "/address");
            session.port = intAttribute(dir + "/port", 0);
        }
        return;
    }
}

std::string transportOf(const StorageRoots& roots, const std::string& host) {
    std::string name = attribute(roots.sys + "/class/scsi_host/" + host + "/proc_name");
    if (name.compare(0, 6, "iscsi_") == 0) name.erase(0, 6);
    return name;
}

// Writes `text` into an existing file (a sysfs attribute): never creates one.
int writeAttribute(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int error = 0;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

// The octal escapes (\040 for a blank) that /proc/self/mountinfo and /proc/swaps write.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        const size_t end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

std::vector<std::string> lines(const std::string& path, size_t limit) {
    std::string text;
    int error = 0;
    std::vector<std::string> result;
    if (readFile(path, limit, text, error) != FileRead::Ok) return result;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        result.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return result;
}

// The /dev entry of NAME under the roots: a path given as /dev/... is read below the dev root.
std::string devPath(const StorageRoots& roots, const std::string& path) {
    if (path.compare(0, 5, "/dev/") == 0) return roots.dev + path.substr(4);
    return path;
}

std::string deviceNumber(const struct stat& st) {
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

}  // namespace

bool isKernelName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<KxIscsiSession> iscsiSessionsAt(const StorageRoots& roots) {
    std::vector<KxIscsiSession> sessions;
    const std::string classDir = roots.sys + "/class/iscsi_session";
    for (const std::string& name : entries(classDir)) {
        const int sid = numberAfter(name, "session");
        if (sid < 0) continue;
        const std::string dir = classDir + "/" + name;
        KxIscsiSession session;
        session.sid = sid;
        session.target = attribute(dir + "/targetname");
        session.state = attribute(dir + "/state");
        session.tpgt = intAttribute(dir + "/tpgt", -1);
        readConnection(roots, session);

        // sessionN sits below its SCSI host: .../hostH/sessionN.
        std::string device;
        if (realPath(dir + "/device", device)) {
            const std::string host = baseName(dirName(device));
            if (numberAfter(host, "host") >= 0) {
                session.host = host;
                session.transport = transportOf(roots, host);
            }
            for (const std::string& target : entries(device)) {
                if (target.compare(0, 6, "target") != 0) continue;
                for (const std::string& hctl : entries(device + "/" + target)) {
                    long long parts[4];
                    if (!parseHctl(hctl, parts)) continue;
                    const std::string lunDir = device + "/" + target + "/" + hctl;
                    KxScsiLun lun;
                    lun.hctl = hctl;
                    lun.type = intAttribute(lunDir + "/type", -1);
                    lun.state = attribute(lunDir + "/state");
                    lun.disk = blockOf(lunDir);
                    session.luns.push_back(std::move(lun));
                }
            }
            std::sort(session.luns.begin(), session.luns.end(), hctlLess);
        }
        sessions.push_back(std::move(session));
    }
    std::sort(sessions.begin(), sessions.end(),
              [](const KxIscsiSession& a, const KxIscsiSession& b) { return a.sid < b.sid; });
    return sessions;
}

bool blockDeviceAt(const StorageRoots& roots, const std::string& name, KxBlockDevice& device) {
    device = KxBlockDevice();
    if (!isKernelName(name)) return false;
    const std::string dir = roots.sys + "/class/block/" + name;
    if (!exists(dir)) return false;
    device.name = name;
    device.dev = attribute(dir + "/dev");
    const std::string sectors = attribute(dir + "/size");
    char* end = nullptr;
    const unsigned long long count = std::strtoull(sectors.c_str(), &end, 10);
    if (!sectors.empty() && end != nullptr && *end == '\0' && count < (1ULL << 54)) device.sizeBytes = count * 512;
    device.partition = exists(dir + "/partition");
    std::string real;
    const bool resolved = realPath(dir, real);
    if (device.partition && resolved) {
        const std::string disk = baseName(dirName(real));
        if (isKernelName(disk) && exists(roots.sys + "/class/block/" + disk)) device.wholeDisk = disk;
    }
    device.dmName = attribute(dir + "/dm/name");
    device.dmUuid = attribute(dir + "/dm/uuid");
    for (const std::string& slave : entries(dir + "/slaves")) {
        if (isKernelName(slave)) device.slaves.push_back(slave);
    }
    for (const std::string& holder : entries(dir + "/holders")) {
        if (isKernelName(holder)) device.holders.push_back(holder);
    }
    if (resolved && !device.partition) {
        for (const std::string& entry : entries(real)) {
            if (isKernelName(entry) && exists(real + "/" + entry + "/partition")) device.partitions.push_back(entry);
        }
    }
    struct stat st {};
    if (::stat((roots.dev + "/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        device.devNode = deviceNumber(st) == device.dev;
    }
    if (!device.dmName.empty() && device.dmName.find('/') == std::string::npos && device.dmName != "." &&
        device.dmName != "..") {
        struct stat mst {};
        device.mapperNode = ::lstat((roots.dev + "/mapper/" + device.dmName).c_str(), &mst) == 0;
    }
    // udev writes a device's entry when its rules have run, before it announces the device.
    device.udevDone = !exists(roots.udev) || (!device.dev.empty() && exists(roots.udev + "/b" + device.dev));
    return true;
}

std::vector<KxMount> mountsAt(const StorageRoots& roots) {
    std::vector<KxMount> mounts;
    for (const std::string& line : lines(roots.proc + "/self/mountinfo", 16 << 20)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const std::vector<std::string> words = fields(line);
        if (words.size() < 5) continue;
        KxMount mount;
        mount.dev = words[2];
        mount.mountPoint = unescape(words[4]);
        for (size_t i = 5; i + 2 < words.size(); ++i) {
            if (words[i] == "-") {
                mount.source = unescape(words[i + 2]);
                break;
            }
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::vector<KxSwap> swapsAt(const StorageRoots& roots) {
    std::vector<KxSwap> swaps;
    const std::vector<std::string> all = lines(roots.proc + "/swaps", 1 << 20);
    for (size_t i = 1; i < all.size(); ++i) {  // the first line is the header
        const std::vector<std::string> words = fields(all[i]);
        if (words.empty()) continue;
        KxSwap swap;
        swap.file = unescape(words[0]);
        struct stat st {};
        if (::stat(devPath(roots, swap.file).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) swap.dev = deviceNumber(st);
        swaps.push_back(std::move(swap));
    }
    return swaps;
}

int openExclusiveAt(const StorageRoots& roots, const std::string& name) {
    if (!isKernelName(name)) return EINVAL;
    const std::string path = roots.dev + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    // O_EXCL without O_CREAT means "claim it" only for a block device.
    if (!S_ISBLK(st.st_mode)) return ENOTBLK;
    const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

bool devNodeExistsAt(const StorageRoots& roots, const std::string& name) {
    const bool mapper = name.compare(0, 7, "mapper/") == 0;
    const std::string leaf = mapper ? name.substr(7) : name;
    if (mapper ? (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos)
               : !isKernelName(leaf)) {
        return false;
    }
    struct stat st {};
    return ::lstat((roots.dev + "/" + name).c_str(), &st) == 0;
}

bool scsiHostExistsAt(const StorageRoots& roots, const std::string& host) {
    return numberAfter(host, "host") >= 0 && exists(roots.sys + "/class/scsi_host/" + host);
}

bool processRunningAt(const StorageRoots& roots, const std::string& comm) {
    for (const std::string& pid : entries(roots.proc)) {
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (attribute(roots.proc + "/" + pid + "/comm") == comm) return true;
    }
    return false;
}

int rescanHostAt(const StorageRoots& roots, const std::string& host) {
    if (numberAfter(host, "host") < 0) return EINVAL;
    return writeAttribute(roots.sys + "/class/scsi_host/" + host + "/scan", "- - -\n");
}

int deleteScsiDeviceAt(const StorageRoots& roots, const std::string& hctl) {
    long long parts[4];
    if (!parseHctl(hctl, parts)) return EINVAL;
    return writeAttribute(roots.sys + "/bus/scsi/devices/" + hctl + "/delete", "1\n");
}

int flushBuffersAt(const StorageRoots& roots, const std::string& name) {
    if (!isKernelName(name)) return EINVAL;
    const int fd = ::open((roots.dev + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno;
    int error = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISBLK(st.st_mode)) {
        error = ENOTBLK;
    } else if (::fsync(fd) != 0 || ::ioctl(fd, BLKFLSBUF, 0) != 0) {
        error = errno;
    }
    ::close(fd);
    return error;
}

}  // namespace kxplatform

namespace {
const kxplatform::StorageRoots kHost;
}  // namespace

std::vector<KxIscsiSession> KxStorageTree::iscsiSessions() {
    return kxplatform::iscsiSessionsAt(kHost);
}

bool KxStorageTree::blockDevice(const std::string& name, KxBlockDevice& device) {
    return kxplatform::blockDeviceAt(kHost, name, device);
}

std::vector<KxMount> KxStorageTree::mounts() {
    return kxplatform::mountsAt(kHost);
}

std::vector<KxSwap> KxStorageTree::swaps() {
    return kxplatform::swapsAt(kHost);
}

int KxStorageTree::openExclusive(const std::string& name) {
    return kxplatform::openExclusiveAt(kHost, name);
}

bool KxStorageTree::devNodeExists(const std::string& name) {
    return kxplatform::devNodeExistsAt(kHost, name);
}

bool KxStorageTree::scsiHostExists(const std::string& host) {
    return kxplatform::scsiHostExistsAt(kHost, host);
}

bool KxStorageTree::processRunning(const std::string& comm) {
    return kxplatform::processRunningAt(kHost, comm);
}

int KxStorageTree::rescanHost(const std::string& host) {
    return kxplatform::rescanHostAt(kHost, host);
}

int KxStorageTree::deleteScsiDevice(const std::string& hctl) {
    return kxplatform::deleteScsiDeviceAt(kHost, hctl);
}

int KxStorageTree::flushBuffers(const std::string& name) {
    return kxplatform::flushBuffersAt(kHost, name);
}
