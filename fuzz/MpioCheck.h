// The checks both MPIO fuzz targets make: one with the built-in markers, one with markers taken
// from the configuration store.
#pragma once

#include <map>
#include <string>

namespace mpiocheck {

// Runs KxISCSIUnix::ParseDellMPIOOutput on `text` with the store holding `config` (key -> value,
// in section HostModule), twice, and checks the result, the records and the log against the
// plain model of the scan.
void Check(const std::string& text, const std::map<std::string, std::string>& config);

}  // namespace mpiocheck
