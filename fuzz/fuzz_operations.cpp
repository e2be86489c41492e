// The two operations that write into caller buffers, on any report and any capacity:
// GetTargetIPAndIQNForDevice and GetPhysicalDeviceForTargetIQN.
//
// The input is: three bytes giving the capacities of the portal, IQN and device buffers (0-63),
// one byte choosing which record of the report to ask about, then the text, which both tools
// print (iscsiadm -m session -P3 and ehcmcli status). The buffers are heap blocks of exactly their
// capacity, so AddressSanitizer stops any write past them. Checked: a value is written only with
// its terminating zero inside the capacity; GetTargetIPAndIQNForDevice leaves both buffers all
// zero when it fails (but for a portal that fit when the IQN did not); GetPhysicalDeviceForTargetIQN leaves its buffer untouched when it fails; a
// value written is one the reports hold for what was asked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "FuzzCheck.h"
#include "ReferenceParsers.h"
#include "kxiscsi/KxISCSI.h"

namespace {

using fuzzcheck::Shown;

constexpr unsigned char kUntouched = 0x5a;

// The buffer holds `value`, its zero, and then `fill` up to the capacity.
bool Holds(const char* buffer, size_t capacity, const std::string& value, unsigned char fill) {
    if (value.size() >= capacity || std::memcmp(buffer, value.c_str(), value.size() + 1) != 0) return false;
    for (size_t i = value.size() + 1; i < capacity; ++i) {
        if (static_cast<unsigned char>(buffer[i]) != fill) return false;
    }
    return true;
}

bool All(const char* buffer, size_t capacity, unsigned char fill) {
    for (size_t i = 0; i < capacity; ++i) {
        if (static_cast<unsigned char>(buffer[i]) != fill) return false;
    }
    return true;
}

void TargetOfDevice(const std::string& text, const std::string& device, size_t portalCap, size_t iqnCap,
                    const std::vector<iSSCSISessionInfo>& records) {
    fakehost::Host& h = fakehost::Host::reset();
    h.quiet = true;
    h.expectRun("/sbin/iscsiadm -m session -P3", 0, text);
    h.devices[device] = fakehost::DeviceNode{};
    std::unique_ptr<char[]> portal(new char[portalCap]);
    std::unique_ptr<char[]> iqn(new char[iqnCap]);
    std::memset(portal.get(), kUntouched, portalCap);
    std::memset(iqn.get(), kUntouched, iqnCap);
    unsigned long pc = portalCap;
    unsigned long ic = iqnCap;
    KxISCSILinuxRedhat plugin;
    const int result = plugin.GetTargetIPAndIQNForDevice(device.c_str(), portal.get(), pc, iqn.get(), ic);
    FUZZ_CHECK(pc == portalCap && ic == iqnCap, "a capacity was written back");
    bool portalKnown = false;
    bool iqnKnown = false;
    for (const auto& r : records) {
        if (r.sDeviceName != device) continue;
        portalKnown = portalKnown || Holds(portal.get(), portalCap, r.sTargetPortal, 0);
        iqnKnown = iqnKnown || Holds(iqn.get(), iqnCap, r.sTargetVolIQN, 0);
    }
    if (result != 1) {
        // The portal is copied before the IQN's room is looked at, and stays when the IQN does
        // not fit; nothing else may be left behind.
        FUZZ_CHECK((All(portal.get(), portalCap, 0) || portalKnown) && All(iqn.get(), iqnCap, 0),
                   "a failed lookup of [%s] left text in a buffer", Shown(device).c_str());
        return;
    }
    FUZZ_CHECK(portalKnown && iqnKnown, "device [%s]: portal or IQN written is not one of its records",
               Shown(device).c_str());
}

void DeviceOfTarget(const std::string& text, const std::string& target, size_t deviceCap,
                    const std::vector<iSSCSISessionInfo>& records) {
    fakehost::Host& h = fakehost::Host::reset();
    h.quiet = true;
    h.ints["~HostModule"]["nRetryCounter"] = 1;
    h.expectRun("/usr/sbin/ehcmcli status", 0, text);
    h.expectRun("/sbin/iscsiadm -m session -P3", 0, text);
    std::unique_ptr<char[]> device(new char[deviceCap]);
    std::memset(device.get(), kUntouched, deviceCap);
    unsigned long dc = deviceCap;
    KxISCSILinuxRedhat plugin;
    const int result = plugin.GetPhysicalDeviceForTargetIQN(target.c_str(), device.get(), dc);
    FUZZ_CHECK(dc == deviceCap, "the capacity was written back");
    if (result != 1) {
        FUZZ_CHECK(All(device.get(), deviceCap, kUntouched), "a failed lookup of [%s] wrote into the buffer",
                   Shown(target).c_str());
        return;
    }
    bool known = false;
    for (const auto& r : reference::ParseMpioReport(text, reference::MpioMarkers{}, false).records) {
        known = known || (r.sTargetIQN == target && Holds(device.get(), deviceCap, r.sMPIODevice, kUntouched));
    }
    for (const auto& r : records) {
        known = known || (r.sTargetVolIQN == target && Holds(device.get(), deviceCap, r.sDeviceName, kUntouched));
    }
    FUZZ_CHECK(known, "target [%s]: the device written is none of its devices", Shown(target).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t portalCap = data[0] % 64;
    const size_t iqnCap = data[1] % 64;
    const size_t deviceCap = data[2] % 64;
    const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);

    const std::vector<iSSCSISessionInfo> records = reference::ParseSessionReport(text).records;
    std::string device = "/dev/sda";
    std::string target = "iqn.2026-12.test:none";
    if (!records.empty()) {
        const iSSCSISessionInfo& chosen = records[data[3] % records.size()];
        device = chosen.sDeviceName;
        target = chosen.sTargetVolIQN;
    }
    // A NUL inside a name would only shorten the C string the operations are given.
    if (device.find('\0') != std::string::npos || target.find('\0') != std::string::npos) return 0;
    TargetOfDevice(text, device, portalCap, iqnCap, records);
    DeviceOfTarget(text, target, deviceCap, records);
    return 0;
}
