// Plain models of the two report parsers, for the fuzz targets to compare against.
//
// Each model walks the text the way the report format is defined, one unbounded std::string::find
// per step, with no memory between searches. That is slow on hostile text (a report of many
// targets without disks rescans the tail once per target), which is why the product parsers bound
// and remember their searches; the models are the yardstick that such tricks change nothing: the
// same records, and the same log lines in the same order.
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

// ParseIscsiadmSessionInfoOutput: the two marker families, the section bound for disks, the
// unbounded "State:" and portal searches, the IPv6 portal rule ("[" at the start of the address
// and a "]" later on the same line: the port colon is the first one after the "]").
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
