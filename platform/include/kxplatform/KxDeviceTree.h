// The host's block-device tree, read from sysfs.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KxPlatformExport.h"

// A shared handle; empty when it holds a null pointer.
template <class T>
class SP {
public:
    SP() = default;
    explicit SP(std::shared_ptr<T> p) : m_p(std::move(p)) {}
    T* get() const { return m_p.get(); }
    T* operator->() const { return m_p.get(); }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool isNull() const { return m_p == nullptr; }

private:
    std::shared_ptr<T> m_p;
};

// The outcome of a device-tree call.
class KXPLATFORM_API CWuError {
public:
    static CWuError Success();
    bool isSuccess() const { return m_code == 0; }
    int code() const { return m_code; }
    const std::string& message() const { return m_message; }
    void set(int code, std::string message);

private:
    int m_code = 0;
    std::string m_message;
};

// One block device: its name ("/dev/sdb", "/dev/dm-0") and the devices it is built on.
class KXPLATFORM_API KxDevice {
public:
    KxDevice(std::string name, std::list<SP<KxDevice>> children);
    virtual ~KxDevice();
    virtual const std::string& getName() const;
    std::list<SP<KxDevice>> getChildren() const;

private:
    std::string m_name;
    std::list<SP<KxDevice>> m_children;
};

// Every node is named "/dev/" + its kernel name ("/dev/dm-0", never "/dev/mapper/NAME"), the form
// that iscsiadm's session report uses for disks.
//
// A device name is one of: a /dev path, resolved through its links; a /dev entry that is a block
// device node is known by its device number (/sys/dev/block/MAJ:MIN; on a kernel without it, the
// block device whose sysfs `dev` holds the number), whatever its name, so a node that
// `dmsetup mknodes` or LVM made in /dev/mapper is found without udev. A /dev path that leads
// outside /dev is refused. A path that does not resolve stands for a device only in two forms:
// "/dev/NAME" with no /dev entry NAME at all (a root without one) is the kernel name NAME, and
// "/dev/mapper/NAME" with no such entry is the device-mapper device named NAME (its dm/name).
// A name without any "/" is a kernel name. Nothing else is taken by its text: a /dev/disk/by-*
// link that leads nowhere, a path through a missing directory or "..", a link loop, are no
// device. The device exists when its sysfs directory does: /sys/class/block/NAME, or on a kernel
// without that class (before 2.6.25) /sys/block/NAME or, for a partition, /sys/block/DISK/NAME.
class KXPLATFORM_API KxDeviceTree {
public:
    // The node of `device` ("/dev/sdb", "/dev/sdb1", "/dev/dm-0", "/dev/mapper/NAME", "/dev/VG/LV",
    // a /dev/disk/by-* link, or a bare kernel name): empty when no such block device exists. Its
    // children are the whole disks at the bottom of its stack of devices (slaves/ directories, all
    // the way down), sorted by name, each once: the paths of a multipath map, also under a kpartx
    // partition of the map or an LVM volume on that; a partition at the bottom (an LVM volume on
    // sdb1) counts as its whole disk (sdb). A partition of a stacked device has the bottom disks of
    // that device. A device built on nothing (a disk, a plain partition) has none. The children
    // have no children of their own.
    // On failure *error (when not null) gets an errno code and a message; on success it is left
    // as it was.
    static SP<KxDevice> getDevice(const char* device, CWuError* error);
    // The whole disk of a partition (the sysfs directory that holds the partition's); the device
    // itself for a whole disk or a device-mapper device. Failures as for getDevice.
    static SP<KxDevice> getParentDevice(const char* device, CWuError* error);

    // The kernel names of the whole disks at the bottom of `device`'s stack ("/dev/dm-1", any /dev
    // path getDevice takes, or a kernel name, which is looked up as "/dev/" + NAME): the children of
    // its node, or, for a device built on nothing, its whole disk (a disk itself, a plain
    // partition's disk). Sorted, each once. Empty, with *error set as for getDevice, when there is
    // no such device, and for a partition whose disk is gone.
    static std::vector<std::string> getDisksUnder(const char* device, CWuError* error);

    // What the kernel says about the iSCSI session of `disk` (named as for getDevice), so that a
    // session report, which prints remote text (a target's name) as it is, can be checked against
    // it. True when sysfs answers: `targetName` is the target name of the session that the disk
    // is attached through (/sys/class/iscsi_session/sessionN/targetname, for the sessionN
    // directory on the path of the disk's `device` link), without its final line break; or empty
    // when the disk is attached through no iSCSI session (a local disk, a device-mapper device)
    // or the kernel has no such block device. False, with *error set and `targetName` empty,
    // when sysfs cannot answer: no /sys/class/iscsi_session (no iSCSI transport in this kernel),
    // or a session without a readable targetname.
    static bool getIscsiTargetName(const char* disk, std::string& targetName, CWuError* error);

    // The number of iSCSI sessions the kernel holds: the sessionN entries of
    // /sys/class/iscsi_session, 0 when that class is absent (the iSCSI transport is not loaded).
    // -1, with *error set, when sysfs is not there to ask (no /sys/class).
    static int getIscsiSessionCount(CWuError* error);
};
