// The checks both MPIO fuzz targets make: one with the built-in markers, one with markers taken
// from the configuration store.
#pragma once

#include <map>
#include <string>

namespace mpiocheck {

// Runs the MPIO parser's core on `text` with the markers that `config` (key -> value, in section
// HostModule) makes, then KxISCSIUnix::ParseDellMPIOOutput with the store holding `config`, twice,
// and checks the result, the records and the log against the plain model of the scan.
void Check(const std::string& text, const std::map<std::string, std::string>& config);

}  // namespace mpiocheck
