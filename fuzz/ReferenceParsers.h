// Plain models of the two report parsers, for the fuzz targets to compare against.
//
// Each model walks the text the way the report format is defined, with no memory between
// searches: the session report line by line (a section is a list of lines, a marker begins a line
// after its indentation), the MPIO report one unbounded std::string::find per step. That is slow
// on hostile text, which is why the product parsers bound and remember their searches; the models
// are the yardstick that such tricks change nothing: the same records, and the same log lines in
// the same order.
#pragma once

#include <string>
#include <vector>

#include "kxiscsi/KxISCSIRecords.h"

namespace reference {

struct LogLine {
    int level = 0;
    std::string text;
    bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};

struct SessionReport {
    std::vector<iSSCSISessionInfo> records;
    std::vector<LogLine> log;
};

// ParseIscsiadmSessionInfoOutput: the two marker families, markers at line starts, sections
// bounded by the next target line, each disk line (its name and "State:" on that line) under the
// last portal line before it in its section, the portal's port after the last colon (or the
// colon after a "]"), a bare IPv6 address put in brackets, plain kernel names only.
SessionReport ParseSessionReport(const std::string& text);

struct MpioMarkers {
    std::string volume = "Volume: ";
    std::string target = "Target name: ";
    std::string device = "Device to mount: ";
};

struct MpioReport {
    bool result = false;
    std::vector<DellMPIOSessionInfo> records;
    std::vector<LogLine> log;
};

// KxISCSIUnix::ParseDellMPIOOutput's scan with the markers already chosen; `configured` says
// which of the two marker log-line sets comes first.
MpioReport ParseMpioReport(const std::string& text, const MpioMarkers& markers, bool configured);

}  // namespace reference
