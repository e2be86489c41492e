// The floor each parser is measured against: one forward pass over the same bytes that finds the
// same markers (memchr/memcmp), builds nothing, logs nothing, and counts the records the parser
// would return. A parser can do no less work than this, whatever it is written with; the ratio
// parser/floor is its price for building strings, records and log calls, and any rescanning.
#pragma once

#include <cstddef>
#include <string_view>

namespace floors {

// The session report's walk: per marker family (the old one first, then the -P3 one), markers at
// line starts, target line, line end, the section's portal lines with their colon, then the disk
// lines of the section with "State:" on their line. Each marker's next occurrence is remembered,
// so no byte is searched twice for the same marker in one pass.
size_t SessionReportRecords(std::string_view text);

// The MPIO report's walk with the built-in markers: volume, line end, target, line end, device,
// line end, and again.
size_t MpioRecords(std::string_view text);

}  // namespace floors
