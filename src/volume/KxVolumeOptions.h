// A caller's KxVolumeOptions, read as this release knows them.
#pragma once

#include <kxiscsi/KxVolume.h>

#include "KxNodeErrors.h"

namespace kxiscsi {
namespace detail {

// The caller's options with the members beyond options.size at their defaults. False with error
// for a size smaller than the first members, CHAP user without password (or the reverse, for each
// of the three pairs), mutual CHAP without CHAP, a wait outside 0..3600. A member is read only
// when the caller's size holds all of it; the first members are `size` itself, so a size below
// sizeof(std::uint32_t) is refused (a zeroed or unset struct). A larger size than this
// release's is refused when a byte past this release's members is set, and so is a reserved
// member that is not zero: what this release does not know is never dropped. A startup choice
// off the list is refused too, and so is a replacement timeout outside 0..604800.
bool ReadOptions(const KxVolumeOptions& given, KxVolumeOptions& options, Fault& error);

// What the options of a 1.1 function say, as the options of its 1.2 function.
KxVolumeOptions AsVolumeOptions(const KxAttachOptions& options);
KxVolumeOptions AsVolumeOptions(const KxDetachOptions& options);

// False with `error` ("Invalid parameters: CHAP needs both a user name and a password.", `what`
// naming the account) when only one of `user` and `password` is given.
bool CheckPaired(const char* user, const char* password, const char* what, Fault& error);

}  // namespace detail
}  // namespace kxiscsi
