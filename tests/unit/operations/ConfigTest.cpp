// The configuration readers against the double's store: the sections they ask for, the clearing
// of the text buffer, and absent values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <kxiscsi/KxISCSI.h>

#include "FakeHost.h"

namespace {

using fakehost::Host;

TEST(GetRegStr, AsksForTheSectionThenReadsIntoAClearedBuffer) {
    struct Row {
        const char* name;
        const char* sub;
        const char* key;
        int size;
        std::string section;  // where the store is asked
        bool found;
        std::string value;
    } rows[] = {
        {"no subsection", nullptr, "VolumeKey", 16, "HostModule", true, "Vol: "},
        {"a subsection", "host-a", "VolumeKey", 16, "HostModule/host-a", true, "Sub: "},
        {"absent key", nullptr, "TargetIQNKey", 16, "HostModule", false, ""},
        {"value that needs the whole buffer", nullptr, "MPIODeviceKey", 6, "HostModule", true, "Mount"},
        {"value one byte too long", nullptr, "MPIODeviceKey", 5, "HostModule", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.strings["HostModule"]["VolumeKey"] = "Vol: ";
        h.strings["HostModule"]["MPIODeviceKey"] = "Mount";
        h.strings["HostModule/host-a"]["VolumeKey"] = "Sub: ";
        KxISCSILinuxRedhat object;
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(object.GetRegStr(row.sub, row.key, buffer, row.size), row.found);
        // The text, then zero bytes over the whole size, and nothing written beyond it.
        std::string expected = row.value;
        expected.resize(static_cast<size_t>(row.size), '\0');
        expected.resize(sizeof buffer, 'x');
        EXPECT_EQ(std::string(buffer, sizeof buffer), expected);

        ASSERT_EQ(h.configCalls.size(), 2u);
        EXPECT_EQ(h.configCalls[0].what, "getSectionName");
        EXPECT_EQ(h.configCalls[0].section, "HostModule");
        EXPECT_EQ(h.configCalls[0].subIsNull, row.sub == nullptr);
        EXPECT_EQ(h.configCalls[0].key, row.sub ? row.sub : "");
        EXPECT_EQ(h.configCalls[1].what, "getString");
        EXPECT_EQ(h.configCalls[1].section, row.section);
        EXPECT_EQ(h.configCalls[1].key, row.key);
        EXPECT_EQ(h.configCalls[1].size, row.size);
        // Cleared before the store was asked, so stale text never survives a call.
        EXPECT_EQ(h.configCalls[1].bufferAtCall, std::string(static_cast<size_t>(row.size), '\0'));
        EXPECT_TRUE(h.log.empty());
    }
}

TEST(GetRegStr, SizeBelowOneTouchesNothing) {
    for (int size : {0, -1}) {
        SCOPED_TRACE(size);
        Host& h = Host::reset();
        h.strings["HostModule"]["VolumeKey"] = "Vol: ";
        KxISCSILinuxRedhat object;
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_FALSE(object.GetRegStr(nullptr, "VolumeKey", buffer, size));
        EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
        EXPECT_TRUE(h.configCalls.empty());
    }
}

TEST(GetRegInt, ReadsFromTheTildeSectionAndLeavesAnAbsentValueAlone) {
    struct Row {
        const char* name;
        const char* sub;
        const char* key;
        std::string section;
        bool found;
        int value;  // afterwards; the caller preset 42
    } rows[] = {
        {"no subsection", nullptr, "nRetryCounter", "~HostModule", true, 3},
        {"a subsection, joined without blanks", "host-a", "nRetryCounter", "~HostModule/host-a", true, 7},
        {"an empty subsection keeps its slash", "", "nRetryCounter", "~HostModule/", false, 42},
        {"absent key", nullptr, "nOther", "~HostModule", false, 42},
        {"a stored zero is found", nullptr, "nZero", "~HostModule", true, 0},
        {"a negative value", nullptr, "nNegative", "~HostModule", true, -2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.ints["~HostModule"]["nRetryCounter"] = 3;
        h.ints["~HostModule"]["nZero"] = 0;
        h.ints["~HostModule"]["nNegative"] = -2;
        h.ints["~HostModule/host-a"]["nRetryCounter"] = 7;
        KxISCSILinuxRedhat object;
        int value = 42;
        EXPECT_EQ(object.GetRegInt(row.sub, row.key, &value), row.found);
        EXPECT_EQ(value, row.value);
        ASSERT_EQ(h.configCalls.size(), 1u);
        EXPECT_EQ(h.configCalls[0].what, "getRegInt");
        EXPECT_EQ(h.configCalls[0].section, row.section);
        EXPECT_EQ(h.configCalls[0].key, row.key);
        EXPECT_TRUE(h.log.empty());
    }
}

}  // namespace
