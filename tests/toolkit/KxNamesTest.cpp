// The kernel's name rules, side by side: where a block device's name and a sysfs entry's differ,
// and the plain rule of one directory entry.
#include <string>

#include <gtest/gtest.h>

#include "kxtk/KxNames.h"

namespace {

TEST(KxNames, Rules) {
    struct Row {
        const char* name;
        std::string text;
        bool block, sysfs, entry;
    };
    const Row rows[] = {
        {"a disk", "sda", true, true, true},
        {"a partition", "nvme0n1p2", true, true, true},
        {"a device-mapper node", "dm-3", true, true, true},
        {"a dotted name", "md.0_x", true, true, true},
        {"a connection: the colon is sysfs's only", "connection3:0", false, true, true},
        {"an H:C:T:L", "7:0:0:1", false, true, true},
        {"31 characters", std::string(31, 'a'), true, true, true},
        {"32 characters: too long for a disk", std::string(32, 'a'), false, true, true},
        {"255 characters", std::string(255, 'a'), false, true, true},
        {"256 characters: too long for a file name", std::string(256, 'a'), false, false, true},
        {"empty", "", false, false, false},
        {"dot", ".", false, false, false},
        {"dot dot", "..", false, false, false},
        {"three dots are a name", "...", true, true, true},
        {"a slash leads elsewhere", "../sda", false, false, false},
        {"a path below /dev", "mapper/mpatha", false, false, false},
        {"a blank", "sd a", false, false, true},
        {"a newline", "sda\n", false, false, true},
        {"shell text", "sda;reboot", false, false, true},
        {"a NUL byte", std::string("sda\0b", 5), false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::isBlockDeviceName(row.text), row.block);
        EXPECT_EQ(kxtk::isSysfsEntryName(row.text), row.sysfs);
        EXPECT_EQ(kxtk::isEntryName(row.text), row.entry);
    }
}

}  // namespace
