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

class KXPLATFORM_API KxDeviceTree {
public:
    // The node of `device` ("/dev/sdb", "/dev/sdb1", "/dev/dm-0", "/dev/mapper/NAME", a
    // /dev/disk/by-* link, or a bare kernel name): empty when no such block device exists. Its
    // children are the devices listed in its slaves/ directory, sorted by name.
    static SP<KxDevice> getDevice(const char* device, CWuError* error);
    // The whole disk of a partition; the device itself for a whole disk or a device-mapper device.
    static SP<KxDevice> getParentDevice(const char* device, CWuError* error);

    // The same against other roots (a test's fake sysfs and /dev).
    static SP<KxDevice> getDeviceAt(const char* sysRoot, const char* devRoot, const char* device, CWuError* error);
    static SP<KxDevice> getParentDeviceAt(const char* sysRoot, const char* devRoot, const char* device,
                                          CWuError* error);
};
