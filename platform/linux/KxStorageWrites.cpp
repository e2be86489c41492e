// The storage tree's writes that a volume's life needs: a SCSI host's scan, a SCSI device's
// deletion, a session's recovery timeout (sysfs attributes), and a block device's buffers written
// back (its /dev node).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "KxDescriptors.h"
#include "KxStorageTreeAt.h"
#include "KxSysfs.h"
#include "kxtk/KxNames.h"

namespace kxplatform {

namespace {

// Writes `text` into an existing file (a sysfs attribute): never creates one. Opened as a shell's
// `echo TEXT >FILE` opens it (O_TRUNC, which sysfs takes as nothing), so that a shorter value
// never leaves a longer one's tail behind where the file is not sysfs (a test's tree).
int writeAttribute(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int error = writeWhole(fd, text);
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

}  // namespace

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
    if (!kxtk::isSysfsEntryName(name)) return EINVAL;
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

int setSessionRecoveryTimeoutAt(const StorageRoots& roots, int sid, int seconds) {
    if (sid < 0) return EINVAL;
    return writeAttribute(roots.sys + "/class/iscsi_session/session" + std::to_string(sid) + "/recovery_tmo",
                          std::to_string(seconds) + "\n");
}

}  // namespace kxplatform

namespace {
const kxplatform::StorageRoots kHost;
}  // namespace

int KxStorageTree::rescanHost(const std::string& host) {
    return kxplatform::rescanHostAt(kHost, host);
}

int KxStorageTree::deleteScsiDevice(const std::string& hctl) {
    return kxplatform::deleteScsiDeviceAt(kHost, hctl);
}

int KxStorageTree::flushBuffers(const std::string& name) {
    return kxplatform::flushBuffersAt(kHost, name);
}

int KxStorageTree::setSessionRecoveryTimeout(int sid, int seconds) {
    return kxplatform::setSessionRecoveryTimeoutAt(kHost, sid, seconds);
}
