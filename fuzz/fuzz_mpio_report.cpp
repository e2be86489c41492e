// The MPIO parser (its core, then KxISCSIUnix::ParseDellMPIOOutput) with the built-in markers on
// any text (nothing configured). The checks are in MpioCheck.cpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MpioCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mpiocheck::Check(std::string(reinterpret_cast<const char*>(data), size), {});
    return 0;
}
