// What a caller's KxVolumeOptions say, as this release reads them.
#include "KxVolumeOptions.h"

#include <cstddef>
#include <string>

#include "KxNodeErrors.h"

namespace kxiscsi {
namespace detail {

namespace {

constexpr int kMostWaitSeconds = 3600;
// More paths than a host has SCSI hosts for is no request.
constexpr int kMostPaths = 1024;
// A week of I/O held in recovery is already longer than anything waits for it; open-iscsi advises a
// day for a root volume.
constexpr int kMostReplacementSeconds = 7 * 24 * 3600;

// Copies `member` from the caller's options when the caller's size holds all of it; otherwise
// it keeps its default.
template <class T>
void Take(const KxVolumeOptions& given, KxVolumeOptions& options, T KxVolumeOptions::*member, std::size_t offset) {
    if (offset + sizeof(T) <= given.size) options.*member = given.*member;
}

bool Paired(const char* user, const char* password) {
    return (user == nullptr) == (password == nullptr);
}

// What this release does not know in the caller's options: a reserved member that is not zero,
// or a byte set past this release's members, as the kernel's extensible structs refuse them
// (E2BIG): a member of a later release, dropped without a word, could be a safety flag the host
// relies on. Empty when there is none.
std::string UnknownMembers(const KxVolumeOptions& given) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&given);
    struct Reserved {
        const char* name;
        std::size_t offset;
        std::size_t size;
    };
    const Reserved reserved[] = {
#if __SIZEOF_POINTER__ == 8
        {"reserved0", offsetof(KxVolumeOptions, reserved0), sizeof given.reserved0},
#endif
        {"reserved1", offsetof(KxVolumeOptions, reserved1), sizeof given.reserved1},
        {"reserved2", offsetof(KxVolumeOptions, reserved2), sizeof given.reserved2},
        {"reserved3", offsetof(KxVolumeOptions, reserved3), sizeof given.reserved3},
#if __SIZEOF_POINTER__ == 8
        {"reserved4", offsetof(KxVolumeOptions, reserved4), sizeof given.reserved4},
#endif
    };
    for (const Reserved& member : reserved) {
        if (member.offset + member.size > given.size) continue;
        for (std::size_t i = 0; i < member.size; ++i) {
            if (bytes[member.offset + i] != 0) return std::string("the reserved member ") + member.name + " is not 0.";
        }
    }
    for (std::size_t at = sizeof(KxVolumeOptions); at < given.size; ++at) {
        if (bytes[at] != 0) {
            return "the options set byte " + std::to_string(at) + ", past the " +
                   std::to_string(sizeof(KxVolumeOptions)) +
                   " bytes of the members this release knows (KxVolumeOptionsSize()).";
        }
    }
    return {};
}

}  // namespace

#define KX_TAKE(name) Take(given, options, &KxVolumeOptions::name, offsetof(KxVolumeOptions, name))

bool ReadOptions(const KxVolumeOptions& given, KxVolumeOptions& options, Fault& error) {
    options = KxVolumeOptions();
    if (given.size < sizeof given.size) {
        error = Failure("Invalid parameters: the options' size is " + std::to_string(given.size) +
                            ", too small for any release's options.",
                        {"options-size"});
        return false;
    }
    KX_TAKE(chapUser);
    KX_TAKE(chapPassword);
    KX_TAKE(chapUserIn);
    KX_TAKE(chapPasswordIn);
    KX_TAKE(discoveryChapUser);
    KX_TAKE(discoveryChapPassword);
    KX_TAKE(ifaces);
    KX_TAKE(allPortals);
    KX_TAKE(deleteRecords);
    KX_TAKE(force);
    KX_TAKE(waitSeconds);
    KX_TAKE(startup);
    KX_TAKE(check);
    KX_TAKE(record);
    KX_TAKE(prune);
    KX_TAKE(bootVolume);
    KX_TAKE(minPaths);
    KX_TAKE(replacementTimeout);
    if (const std::string unknown = UnknownMembers(given); !unknown.empty()) {
        error = Failure("Invalid parameters: " + unknown, {"options-unknown"});
        return false;
    }
    if (!CheckPaired(options.chapUser, options.chapPassword, "CHAP", error) ||
        !CheckPaired(options.discoveryChapUser, options.discoveryChapPassword, "discovery CHAP", error)) {
        return false;
    }
    if (!Paired(options.chapUserIn, options.chapPasswordIn)) {
        error = Failure("Invalid parameters: mutual CHAP needs both the target's user name and its password.");
    } else if (options.chapUserIn != nullptr && options.chapUser == nullptr) {
        error = Failure("Invalid parameters: mutual CHAP needs CHAP too (a user name and a password).");
    } else if (options.waitSeconds < 0 || options.waitSeconds > kMostWaitSeconds) {
        error = Failure("Invalid parameters: the wait must be 0 to " + std::to_string(kMostWaitSeconds) + " s.");
    } else if (options.minPaths < 0 || options.minPaths > kMostPaths) {
        error =
            Failure("Invalid parameters: the paths an attach needs must be 0 to " + std::to_string(kMostPaths) + ".");
    } else if (options.replacementTimeout < 0 || options.replacementTimeout > kMostReplacementSeconds) {
        error = Failure("Invalid parameters: the replacement timeout must be 1 to " +
                            std::to_string(kMostReplacementSeconds) + " s (0: as it is).",
                        {"value-bounds"});
    } else if (options.startup < KxStartupDefault || options.startup > KxStartupKeep) {
        error = Failure("Invalid parameters: the node.startup choice " + std::to_string(options.startup) +
                        " is none of default, automatic, manual and keep.");
    } else {
        return true;
    }
    return false;
}

#undef KX_TAKE

KxVolumeOptions AsVolumeOptions(const KxAttachOptions& options) {
    KxVolumeOptions volume;
    volume.chapUser = options.chapUser;
    volume.chapPassword = options.chapPassword;
    volume.allPortals = options.allPortals;
    volume.waitSeconds = options.waitSeconds;
    return volume;
}

KxVolumeOptions AsVolumeOptions(const KxDetachOptions& options) {
    KxVolumeOptions volume;
    volume.allPortals = options.allPortals;
    volume.deleteRecords = options.deleteRecords;
    volume.force = options.force;
    volume.waitSeconds = options.waitSeconds;
    return volume;
}

bool CheckPaired(const char* user, const char* password, const char* what, Fault& error) {
    if (Paired(user, password)) return true;
    error = Failure(std::string("Invalid parameters: ") + what + " needs both a user name and a password.");
    return false;
}

}  // namespace detail
}  // namespace kxiscsi

std::uint32_t KxVolumeOptionsSize() {
    return sizeof(KxVolumeOptions);
}
