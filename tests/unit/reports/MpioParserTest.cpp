// The MPIO tool's status report parser: the worked example, the shapes that matter, and the
// markers that configuration may replace.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <kxiscsi/KxISCSI.h>

#include "FakeHost.h"
#include "KxMpioReportParser.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;
using plugintest::kLogging;
using plugintest::Line;
using plugintest::Lines;

const char* const kTag = "KxISCSIUnix::ParseDellMPIOOutput";
const char* const kNoVolume = "Unable to parse the input or end of input string. Volume string not found!";
const char* const kNoTarget = "Unable to parse the input. Target string not found!";
const char* const kNoDevice = "Unable to parse the input. Device to mount string not found!";

struct Record {
    std::string volume;
    std::string target;
    std::string device;
    bool operator==(const Record& o) const { return volume == o.volume && target == o.target && device == o.device; }
};

void PrintTo(const Record& r, std::ostream* os) {
    *os << "{" << r.volume << " | " << r.target << " | " << r.device << "}";
}

std::vector<Record> Records(const std::vector<DellMPIOSessionInfo>& infos) {
    std::vector<Record> records;
    for (const auto& i : infos) records.push_back({i.sVolumeName, i.sTargetIQN, i.sMPIODevice});
    return records;
}

class MpioParserTest : public plugintest::ObjectTest {
protected:
    std::vector<DellMPIOSessionInfo> records{DellMPIOSessionInfo{"stale", "stale", "stale"}};
};

TEST_F(MpioParserTest, WorkedExample) {
    const std::string text =
        "Volume: vol1\n"
        "  Target name: iqn.one\n"
        "  Device to mount: /dev/mpio-one\n"
        "\n"
        "Volume: vol2\n"
        "  other text\n"
        "  Target name: iqn.two\n"
        "  Device to mount: /dev/mpio-two\n";
    EXPECT_TRUE(object.ParseDellMPIOOutput(text, records));
    EXPECT_EQ(Records(records),
              (std::vector<Record>{{"vol1", "iqn.one", "/dev/mpio-one"}, {"vol2", "iqn.two", "/dev/mpio-two"}}));
    EXPECT_EQ(Lines(), (std::vector<Line>{
                           {kTag, 0, "Reg Keys not set. Using default values..."},
                           {kTag, 2, "Input to parse[" + text + "]"},
                           {kTag, 0, "Volume Name [vol1]"},
                           {kTag, 0, "TargetIQN [iqn.one]"},
                           {kTag, 0, "Dell MPIO Device [/dev/mpio-one]"},
                           {kTag, 0, "Volume Name [vol2]"},
                           {kTag, 0, "TargetIQN [iqn.two]"},
                           {kTag, 0, "Dell MPIO Device [/dev/mpio-two]"},
                           {kTag, -1, kNoVolume},
                       }));
    plugintest::ExpectLoggingOnlyOn({kTag});
    // A log context, no focus scope.
    EXPECT_EQ(Host::get().scopes, (std::vector<std::string>{"log+", "log-"}));
}

TEST_F(MpioParserTest, EmptyTextIsTheOnlyFailureAndEmptiesTheVector) {
    EXPECT_FALSE(object.ParseDellMPIOOutput("", records));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, 0, "Reg Keys not set. Using default values..."},
                                          {kTag, -1, "Invalid parameters."}}));
}

TEST_F(MpioParserTest, ShapesOfTheReport) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<Record> records;
        const char* lastLine;
    } rows[] = {
        {"no volume marker", "ehcmcli: no volumes\n", {}, kNoVolume},
        {"last device line without a line feed runs to the end",
         "Volume: v\nTarget name: t\nDevice to mount: /dev/x y",
         {{"v", "t", "/dev/x y"}},
         kNoVolume},
        {"values keep blanks and a carriage return",
         "Volume:  v \r\nTarget name: t\r\nDevice to mount: d\r\n",
         {{" v \r", "t\r", "d\r"}},
         kNoVolume},
        {"a marker inside a longer line",
         "Old Volume: x\n  Target name: t\n  Device to mount: d\n",
         {{"x", "t", "d"}},
         kNoVolume},
        {"markers are case-sensitive", "volume: x\nTarget name: t\nDevice to mount: d\n", {}, kNoVolume},
        {"a block without a target line borrows from the next",
         "Volume: vol3\nVolume: vol4\nTarget name: iqn.four\nDevice to mount: /dev/mpio-four\n",
         {{"vol3", "iqn.four", "/dev/mpio-four"}},
         kNoVolume},
        {"a target marker on the volume's line is part of the name",
         "Volume: v Target name: t\nDevice to mount: d\n",
         {},
         kNoTarget},
        {"the report ends after a target line",
         "Volume: a\nTarget name: b\nDevice to mount: c\nVolume: v\nTarget name: t\n",
         {{"a", "b", "c"}},
         kNoDevice},
        {"a last volume line without a line feed",
         "Volume: a\nTarget name: b\nDevice to mount: c\nVolume: v",
         {{"a", "b", "c"}},
         kNoTarget},
        {"empty values are values", "Volume: \nTarget name: \nDevice to mount: \n", {{"", "", ""}}, kNoVolume},
        {"the device marker is sought after the target's line only",
         "Volume: v\nTarget name: t Device to mount: early\nDevice to mount: d\n",
         {{"v", "t Device to mount: early", "d"}},
         kNoVolume},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host::reset();
        records = {DellMPIOSessionInfo{"stale", "stale", "stale"}};
        EXPECT_TRUE(object.ParseDellMPIOOutput(row.text, records));
        EXPECT_EQ(Records(records), row.records);
        ASSERT_FALSE(Host::get().log.empty());
        EXPECT_EQ(Lines().back(), (Line{kTag, -1, row.lastLine}));
        // Exactly one line says why the scan ended.
        int endings = 0;
        for (const auto& line : Lines()) endings += line.level == -1;
        EXPECT_EQ(endings, 1);
    }
}

TEST_F(MpioParserTest, ConfiguredMarkersReplaceTheBuiltInOnesOnlyAsASetOfThree) {
    // Text that holds both the built-in markers and configured ones.
    const std::string text =
        "Volume: builtin-v\nVol=v1\n"
        "Target name: builtin-t\nTgt=t1\n"
        "Device to mount: builtin-d\nDev=d1\n";
    const std::vector<Record> builtIn = {{"builtin-v", "builtin-t", "builtin-d"}};
    struct Row {
        const char* name;
        std::map<std::string, std::string> configured;
        std::vector<std::string> keysAsked;
        std::vector<Line> markerLines;
        std::vector<Record> records;
    } rows[] = {
        {"all three configured",
         {{"VolumeKey", "Vol="}, {"TargetIQNKey", "Tgt="}, {"MPIODeviceKey", "Dev="}},
         {"VolumeKey", "TargetIQNKey", "MPIODeviceKey"},
         {{kTag, 0, "Volume Reg Key[Vol=]"}, {kTag, 0, "TargetIQN Key[Tgt=]"}, {kTag, 0, "Device to mount Key[Dev=]"}},
         {{"v1", "t1", "d1"}}},
        {"only two configured",
         {{"VolumeKey", "Vol="}, {"TargetIQNKey", "Tgt="}},
         {"VolumeKey", "TargetIQNKey", "MPIODeviceKey"},
         {{kTag, 0, "Reg Keys not set. Using default values..."}},
         builtIn},
        {"the first missing stops the reading",
         {{"TargetIQNKey", "Tgt="}, {"MPIODeviceKey", "Dev="}},
         {"VolumeKey"},
         {{kTag, 0, "Reg Keys not set. Using default values..."}},
         builtIn},
        // Regression: an empty marker is found at every position, so the scan would never end.
        {"an empty configured marker counts as not set",
         {{"VolumeKey", "Vol="}, {"TargetIQNKey", ""}, {"MPIODeviceKey", "Dev="}},
         {"VolumeKey", "TargetIQNKey"},
         {{kTag, 0, "Reg Keys not set. Using default values..."}},
         builtIn},
        {"nothing configured", {}, {"VolumeKey"}, {{kTag, 0, "Reg Keys not set. Using default values..."}}, builtIn},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        for (const auto& [key, value] : row.configured) h.strings["HostModule"][key] = value;
        EXPECT_TRUE(object.ParseDellMPIOOutput(text, records));
        EXPECT_EQ(Records(records), row.records);
        std::vector<std::string> keysAsked;
        for (const auto& call : h.configCalls) {
            if (call.what == "getString") {
                EXPECT_EQ(call.section, "HostModule");
                EXPECT_EQ(call.size, 128);
                keysAsked.push_back(call.key);
            } else {
                EXPECT_EQ(call.what, "getSectionName");
                EXPECT_TRUE(call.subIsNull);
            }
        }
        EXPECT_EQ(keysAsked, row.keysAsked);
        const auto lines = Lines();
        ASSERT_GE(lines.size(), row.markerLines.size());
        EXPECT_EQ(std::vector<Line>(lines.begin(), lines.begin() + row.markerLines.size()), row.markerLines);
    }
}

// A long report is counted before its records are built: both scans must take the same blocks
// and end at the same place, and the lines must be those of a short report.
TEST_F(MpioParserTest, LongReportsGiveEveryBlockAndTheSameEnding) {
    struct Row {
        const char* name;
        std::string tail;
        std::vector<Line> tailLines;
        const char* lastLine;
    } rows[] = {
        {"complete blocks only", "End of report\n", {}, kNoVolume},
        {"cut after a target line",
         "Volume: v\nTarget name: t\n",
         {{kTag, 0, "Volume Name [v]"}, {kTag, 0, "TargetIQN [t]"}},
         kNoDevice},
        {"cut after a volume line", "Volume: v\n", {{kTag, 0, "Volume Name [v]"}}, kNoTarget},
        // A block without a target borrows the next one's, in both scans alike.
        {"a volume line between blocks",
         "Volume: w\nVolume: x\nTarget name: t\nDevice to mount: d\n",
         {{kTag, 0, "Volume Name [w]"}, {kTag, 0, "TargetIQN [t]"}, {kTag, 0, "Dell MPIO Device [d]"}},
         kNoVolume},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host::reset();
        std::string text;
        std::vector<Record> expected;
        std::vector<Line> lines{{kTag, 0, "Reg Keys not set. Using default values..."}};
        for (int i = 0; text.size() < 600 * 1024; ++i) {
            const std::string n = std::to_string(i);
            expected.push_back({"vol" + n, "iqn.2026-12.test.san:vol" + n, "/dev/eql/vol" + n});
            text += "Volume: vol" + n + "\n  Status: Normal\n  Target name: iqn.2026-12.test.san:vol" + n +
                    "\n  Device to mount: /dev/eql/vol" + n + "\n\n";
            lines.push_back({kTag, 0, "Volume Name [vol" + n + "]"});
            lines.push_back({kTag, 0, "TargetIQN [iqn.2026-12.test.san:vol" + n + "]"});
            lines.push_back({kTag, 0, "Dell MPIO Device [/dev/eql/vol" + n + "]"});
        }
        text += row.tail;
        if (row.tail.rfind("Device to mount: d\n") != std::string::npos) expected.push_back({"w", "t", "d"});
        lines.insert(lines.begin() + 1, Line{kTag, 2, "Input to parse[" + text + "]"});
        lines.insert(lines.end(), row.tailLines.begin(), row.tailLines.end());
        lines.push_back({kTag, -1, row.lastLine});
        EXPECT_TRUE(object.ParseDellMPIOOutput(text, records));
        EXPECT_EQ(Records(records), expected);
        EXPECT_EQ(Lines(), lines);
    }
}

// The core on its own: the markers it is given, no configuration read, no line without a sink.
TEST(ParseMpioReport, UsesTheMarkersItIsGivenAndTouchesNothingElse) {
    using kxiscsi::detail::MpioMarkers;
    const std::string text =
        "Volume: builtin-v\nVol=v1\n"
        "Target name: builtin-t\nTgt=t1\n"
        "Device to mount: builtin-d\nDev=d1\n";
    struct Row {
        const char* name;
        MpioMarkers markers;
        std::vector<Record> records;
    } rows[] = {
        {"the built-in markers", MpioMarkers{}, {{"builtin-v", "builtin-t", "builtin-d"}}},
        {"markers of the caller's", MpioMarkers{"Vol=", "Tgt=", "Dev="}, {{"v1", "t1", "d1"}}},
        // Regression: an empty marker is found at every position, so the scan would never end.
        {"a set with an empty marker: the built-in three",
         MpioMarkers{"Vol=", "", "Dev="},
         {{"builtin-v", "builtin-t", "builtin-d"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        std::vector<DellMPIOSessionInfo> records{DellMPIOSessionInfo{"stale", "stale", "stale"}};
        EXPECT_TRUE(kxiscsi::detail::ParseMpioReport(text, row.markers, records));
        EXPECT_EQ(Records(records), row.records);
        EXPECT_TRUE(h.configCalls.empty());
        EXPECT_TRUE(h.log.empty());
        EXPECT_TRUE(h.scopes.empty());
    }
    std::vector<DellMPIOSessionInfo> records{DellMPIOSessionInfo{"stale", "stale", "stale"}};
    EXPECT_FALSE(kxiscsi::detail::ParseMpioReport("", MpioMarkers{}, records));
    EXPECT_TRUE(records.empty());
}

}  // namespace
