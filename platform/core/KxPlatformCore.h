// The inside of the host services: what libKxPlatform, the plug-in's test double, the tests, the
// fuzz targets and kxiscsi share, and the seams through which the tests run the services against
// a directory tree of their own. Not installed: nothing here is part of libKxPlatform's interface,
// and none of it is exported from the library.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kxplatform/KxDeviceTree.h"
#include "kxplatform/KxHostConfig.h"
#include "kxplatform/KxOsIdentity.h"
#include "kxplatform/KxStorageTree.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxSignals.h"

namespace kxplatform {

// ---- numbers ----------------------------------------------------------------------------------

enum class NumberForm {
    Whole,    // the entire text: an optional + or -, then decimal digits ("-12", "+7", "007")
    Leading,  // the decimal digits the text starts with, the rest ignored ("9.3" -> 9); no sign
};

// Reads a decimal int in the given form. Returns null and sets `value`; otherwise returns why not
// ("is empty", "is not a whole decimal number", "does not start with a digit", "is out of the
// int range") and leaves `value` alone. Digits beyond the int range are never wrapped around.
const char* parseInt(std::string_view text, NumberForm form, int& value);

// ---- small texts ------------------------------------------------------------------------------

// The C library's text for an errno value ("No such file or directory"), safe from any thread.
// The toolkit's, which is inline: kxiscsi uses it without linking this library's objects (they
// define names that libKxPlatform exports, and a second copy in the program would take the place
// of the library's).
using kxtk::errnoText;

// `text` with A-Z made a-z; every other byte as it is, whatever the locale.
std::string lowerAscii(std::string_view text);

// "NAME" when `sub` is null or empty, else "NAME/sub" (a null name counts as "").
std::string sectionName(const char* name, const char* sub);

// ---- what the runner says about a run ---------------------------------------------------------

// "SIGTERM" for 15 and so on; "signal N" for a number without a name.
inline std::string signalName(int signal) {
    return kxtk::signalText(signal);
}

// The words of `argv` joined by blanks, each quoted as the plug-in quotes a value (a word made
// only of [A-Za-z0-9@%+=:,./_-] as it is, else in single quotes), so a shown line reads exactly
// as the plug-in's own. It knows no tool's grammar: a secret on the line is masked by the run's
// label (KxRunLabel), which its maker sets.
//
//   {"/sbin/iscsiadm", "-m", "node", "-T", "iqn.x y"} -> "/sbin/iscsiadm -m node -T 'iqn.x y'"
std::string shownCommand(const std::vector<std::string>& argv);

// ---- files ------------------------------------------------------------------------------------

enum class FileRead { Ok, Missing, NotRegular, Failed };

// Replaces `text` with the first `limit` bytes of the file at `path` (all of it when it is
// shorter). The file is opened non-blocking and read only when it is a regular file, so a FIFO or
// a device (/dev/zero) can neither block nor flood the reader. Missing: there is no such file
// (ENOENT); NotRegular: it is no regular file; Failed: it could not be opened or read, with the
// errno value in `error`. `text` is empty unless the result is Ok.
FileRead readFile(const std::string& path, size_t limit, std::string& text, int& error);

// ---- operating-system identity ----------------------------------------------------------------

struct OsIdentity {
    int type = KX_OS_UNKNOWN;
    int version = 0;
};

// The identity that an /etc/os-release text describes: ID "rhel", or "rhel" among ID_LIKE
// (CentOS, Rocky Linux, AlmaLinux), or ID "ol" (Oracle Linux, a rebuild whose ID_LIKE says only
// "fedora"), is KX_OS_REDHAT; any other text with an ID is KX_OS_OTHER_LINUX (Fedora included);
// a text without one is KX_OS_UNKNOWN. The version is the major number of VERSION_ID ("9.3" ->
// 9), 0 when there is none.
OsIdentity parseOsRelease(std::string_view text);
// The identity of an /etc/redhat-release text ("Red Hat Enterprise Linux Server release 5.11
// (Tikanga)", "CentOS release 6.10 (Final)", "CentOS Linux release 7.9.2009 (Core)"): the Red Hat
// family and its rebuilds are KX_OS_REDHAT, any other "NAME release N" (Fedora) is
// KX_OS_OTHER_LINUX, anything else KX_OS_UNKNOWN.
OsIdentity parseRedhatRelease(std::string_view text);
// detectOSType's logic against another root directory ("/" for the host): /etc/os-release, else
// /usr/lib/os-release, else /etc/redhat-release. An os-release file that names no system does not
// hide /etc/redhat-release.
OsIdentity detectOsIdentityAt(const char* root);

// ---- the storage tree's pure parts ------------------------------------------------------------

// The mounts of a /proc/self/mountinfo text, one a line of five words or more, octal escapes
// decoded; a shorter line is passed over.
std::vector<KxMount> parseMountInfo(std::string_view text);
// The mounts of a /proc/self/mounts text (SOURCE MOUNT-POINT TYPE ...), which a kernel without
// mountinfo (before 2.6.26) has: a line of two words or more, octal escapes decoded. `dev` is left
// empty: this table has no device numbers.
std::vector<KxMount> parseMounts(std::string_view text);
// The swap areas of a /proc/swaps text (its first line is the header). `dev` is left empty: only
// a look at the named file can tell whether it is a block device.
std::vector<KxSwap> parseSwaps(std::string_view text);

// The file systems the running system stands on (KxStorageTree::systemMounts): "/", "/boot" and
// "/usr", and `rootStandIn`, where it names a mount point other than those, as the root file system too.
std::vector<KxSystemMount> systemMountsWith(const char* rootStandIn);

// The whole disks at the bottom of the stack that NAME (or, for a partition, its whole disk) is
// built on, sorted, each once: down `slavesOf` until a device built on nothing, where a partition
// counts as its whole disk (`wholeDiskOf`: the disk of a partition, the device itself for anything
// else, empty for a partition whose disk is gone). None for a device built on nothing. One walk for
// the host's tree and the test double's; a device met again below itself is not entered twice.
std::vector<std::string> bottomDisks(const std::string& name,
                                     const std::function<std::vector<std::string>(const std::string&)>& slavesOf,
                                     const std::function<std::string(const std::string&)>& wholeDiskOf);

// ---- the host's boot files ------------------------------------------------------------------

// The lines of an /etc/fstab text that mount something: a source and a mount point at least,
// comments and blank lines passed over, each line's number kept, octal escapes decoded, the
// options split at their commas.
std::vector<KxFstabEntry> parseFstab(std::string_view text);
// The initiator names of an /etc/iscsi/initiatorname.iscsi text, as open-iscsi reads the key (a
// line holding "InitiatorName" with no '#' before it, the value after its '=', blanks stripped),
// in the text's order: iscsid takes the first.
std::vector<std::string> parseInitiatorNames(std::string_view text);
// KxHostConfig's reads below another root directory ("/" for the host).
int fstabAt(const std::string& root, std::vector<KxFstabEntry>& entries);
int initiatorNamesAt(const std::string& root, std::vector<std::string>& names);
bool systemdRunsAt(const std::string& root);

// The kernel features the runner uses where the kernel has them: a test turns them off to run
// the fallbacks on a kernel that has them (an unlinked temporary file instead of a memfd for the
// capture, a waitpid poll with back-off instead of a pidfd for the exit).
struct RunnerFeatures {
    bool memfd = true;
    bool pidfd = true;
};
void setRunnerFeatures(RunnerFeatures features);

// The directory the host lock lives under, in place of /run/lock (or /var/lock where there is no
// /run); null returns to those.
void setHostLockBase(const char* directory);

}  // namespace kxplatform
