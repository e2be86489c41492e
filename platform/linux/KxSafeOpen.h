// Opening a file that a privileged program appends to (its log) or reads (its configuration)
// without letting another local user point the writes elsewhere or slip in settings: the path is
// walked one component at a time with openat(O_NOFOLLOW) (openat2's RESOLVE_ flags need Linux
// 5.6), as sshd's StrictModes and systemd's path chasing walk theirs.
#pragma once

#include <string>

namespace kxplatform {

// Opens `path` for appending (O_APPEND, non-blocking, close-on-exec), creating a missing file
// with mode 0600. Refused:
//   - a last component that is a symbolic link (never followed), or no regular file;
//   - a file that does not belong to the caller (the effective uid), has more than one link, or
//     can be written by group or others;
//   - a path through a directory that a user other than root or the caller owns or may write,
//     except a sticky directory (such as /tmp), from which only an entry of root's or the
//     caller's is taken (no one else can replace or remove it there);
//   - a path through a symbolic link that such a user owns (links of root's or the caller's are
//     followed, and their targets walked the same way; at most 40 of them).
// Returns the descriptor; -1 with `error` (an errno value) and `why` ("the directory /tmp/x can
// be written by other users") when it cannot or may not open it.
int OpenForAppendSafely(const std::string& path, int& error, std::string& why);

// Opens `path` for reading (non-blocking, close-on-exec) by the same walk, for a file whose
// contents steer a privileged program (its configuration). The differences: the file is never
// created (a missing one is error ENOENT), it may belong to root as well as to the caller and
// have more links, and a last component that is a symbolic link of root's or the caller's is
// followed. `untrusted` tells a path refused by these rules (EINVAL/EISDIR: no regular file)
// from one the system failed to open.
int OpenForReadingSafely(const std::string& path, int& error, std::string& why, bool& untrusted);

}  // namespace kxplatform
