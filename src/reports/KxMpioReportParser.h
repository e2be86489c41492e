// The pure core of the MPIO tool's status report parser (KxISCSIUnix::ParseDellMPIOOutput is this
// core with the markers read from configuration and the lines written to the host log).
#pragma once

#include <string_view>
#include <vector>

#include "KxLineSink.h"
#include "kxiscsi/KxISCSIRecords.h"

namespace kxiscsi {
namespace detail {

// The three texts that introduce a volume's values; the defaults are the tool's own.
struct MpioMarkers {
    std::string_view volume = "Volume: ";
    std::string_view target = "Target name: ";
    std::string_view device = "Device to mount: ";
};

// Empties `records`, then appends one record per volume block of `report`, in the order of the
// text: a line holding the volume marker, a later line holding the target marker, a later one
// holding the device marker; each value is the rest of its marker's line, line feed excluded,
// kept as it stands (blanks and a carriage return included). The built-in markers read
//
//   Volume: vol1
//     Target name: iqn.one
//     Device to mount: /dev/mpio-one    ->  {"vol1", "iqn.one", "/dev/mpio-one"}
//
// A block cut short ends the scan; the records before it stay. False only for an empty text.
// `markers` are used as given, but a set holding an empty marker (found at every position, so the
// scan would never end) counts as not given: the built-in three are used. `lines`, when given,
// receives the scan's lines (the text at level 2, the values at 0, why the scan ended at -1);
// none is composed for a level it does not take.
bool ParseMpioReport(std::string_view report, MpioMarkers markers, std::vector<DellMPIOSessionInfo>& records,
                     LineSink* lines = nullptr);

}  // namespace detail
}  // namespace kxiscsi
