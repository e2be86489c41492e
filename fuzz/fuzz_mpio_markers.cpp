// The MPIO parser (its core, then KxISCSIUnix::ParseDellMPIOOutput) with markers from the
// configuration store.
//
// The input is: one byte whose low three bits say which of VolumeKey, TargetIQNKey and
// MPIODeviceKey are set; then the three values, each ending at a NUL byte (so a configured
// marker can be empty, long, or anything but NUL, as in a configuration file); then the report.
// The checks are in MpioCheck.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "MpioCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned which = data[0];
    const char* p = reinterpret_cast<const char*>(data) + 1;
    const char* const end = reinterpret_cast<const char*>(data) + size;
    std::map<std::string, std::string> config;
    const char* keys[3] = {"VolumeKey", "TargetIQNKey", "MPIODeviceKey"};
    for (int i = 0; i < 3; ++i) {
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        const char* stop = nul ? nul : end;
        if (which & (1u << i)) config[keys[i]] = std::string(p, stop);
        p = nul ? nul + 1 : end;
    }
    mpiocheck::Check(std::string(p, end), config);
    return 0;
}
