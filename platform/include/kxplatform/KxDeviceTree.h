// The host's block-device tree, read from sysfs.
#pragma once

#include <list>
#include <memory>
#include <string>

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
class KXPLATFORM_API KxDeviceTree {
public:
    // The node of `device` ("/dev/sdb", "/dev/sdb1", "/dev/dm-0", "/dev/mapper/NAME", a
    // /dev/disk/by-* link, or a bare kernel name): empty when no such block device exists. A /dev
    // name is resolved through its links to the kernel name (a /dev entry that is missing is taken
    // by its last component; one that leads outside /dev is refused); it is a block device when
    // /sys/class/block/NAME exists. Its children are the devices listed in its slaves/ directory,
    // sorted by name, each with its own children read the same way.
    // On failure *error (when not null) gets an errno code and a message; on success it is left
    // as it was.
    static SP<KxDevice> getDevice(const char* device, CWuError* error);
    // The whole disk of a partition (the sysfs directory that holds the partition's); the device
    // itself for a whole disk or a device-mapper device. Failures as for getDevice.
    static SP<KxDevice> getParentDevice(const char* device, CWuError* error);
};
