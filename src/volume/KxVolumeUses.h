// What uses a target's disks and what is stacked on them: mounts, swap areas, processes and loop
// devices that hold a device open, the kernel's own holders that only a map's open count shows,
// and a device also built on disks outside the sessions. A detach and a logoff refuse while
// there is any.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxLineSink.h"
#include "KxNodeErrors.h"
#include "KxVolumeView.h"

namespace kxiscsi {
namespace detail {

enum class UseKind { Mounted, Swap, Open, OtherTarget, OtherSession };

struct Use {
    Use(std::string device_, UseKind kind_, std::string by_, int pid_ = 0, std::string command_ = {})
        : device(std::move(device_)), kind(kind_), by(std::move(by_)), pid(pid_), command(std::move(command_)) {}

    std::string device;
    UseKind kind;
    std::string by;
    int pid;  // Open by a process: which one
    std::string command;
};

// "mounted", "swap", "open", "other-target", "other-session", as a result prints the use.
const char* UseText(UseKind kind);
// "/dev/mapper/mpatha is mounted on /mnt/vol"
std::string Describe(const Use& use);
// The next step past what uses the device, with force as the way to go on regardless.
Next NextFor(const Use& use);
std::vector<KxVolumeUse> ToVolumeUses(const std::vector<Use>& uses);

// Every use of the devices of `stack`, built on `disks` (the disks of the sessions of `iqn` that
// the call takes away; `all` every session of the host, to name a disk outside them). A map's
// open count costs a dmsetup run, which is asked only with `everything` or while nothing else was
// found.
std::vector<Use> StackUses(LineSink& frame, const StackView& stack, const std::vector<std::string>& disks,
                           const std::vector<KxIscsiSession>& all, const std::string& iqn, bool everything);

}  // namespace detail
}  // namespace kxiscsi
