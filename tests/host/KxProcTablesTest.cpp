// The /proc tables the storage tree reads, parsed from text shaped as the kernel writes it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxPlatformCore.h"

namespace {

TEST(KxProcTables, MountInfo) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> mounts;  // "dev source mountPoint"
    };
    const Row rows[] = {
        {"optional fields before the separator",
         "40 22 8:17 / /mnt/vol rw,relatime shared:20 master:3 - xfs /dev/sdb1 rw\n",
         {"8:17 /dev/sdb1 /mnt/vol"}},
        {"no optional field", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n", {"8:1 /dev/sda1 /"}},
        {"a file system with a device number of its own names its source",
         "41 22 0:45 / /srv rw - btrfs /dev/mapper/mpatha1 rw\n",
         {"0:45 /dev/mapper/mpatha1 /srv"}},
        {"escapes in the mount point and the source",
         "41 22 0:45 / /srv/my\\040vol rw - btrfs /dev/my\\011disk rw\n",
         {"0:45 /dev/my\tdisk /srv/my vol"}},
        {"a backslash that starts no escape stays",
         "42 22 0:46 / /a\\9b\\4 rw - tmpfs none rw\n",
         {"0:46 none /a\\9b\\4"}},
        {"tabs and runs of blanks between words",
         "43\t22  8:2 /  /boot rw - ext4 /dev/sda2 rw\n",
         {"8:2 /dev/sda2 /boot"}},
        {"a last line without its line break", "44 22 8:3 / /home rw - ext4 /dev/sda3 rw", {"8:3 /dev/sda3 /home"}},
        {"no separator: no source", "45 22 8:4 / /x rw shared:1\n", {"8:4  /x"}},
        {"a separator with nothing after it: no source", "46 22 8:5 / /y rw - ext4\n", {"8:5  /y"}},
        {"a line of fewer than five words is passed over",
         "47 22 8:6 /\n\n48 22 8:7 / /z rw - ext4 /dev/sdc rw\n",
         {"8:7 /dev/sdc /z"}},
        {"no text", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> mounts;
        for (const KxMount& m : kxplatform::parseMountInfo(row.text))
            mounts.push_back(m.dev + " " + m.source + " " + m.mountPoint);
        EXPECT_EQ(mounts, row.mounts);
    }
}

// /proc/self/mounts, what a kernel before 2.6.26 has in place of mountinfo.
TEST(KxProcTables, Mounts) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> mounts;  // "dev source mountPoint"
    };
    const Row rows[] = {
        {"a block device and a network file system",
         "/dev/sdb1 /mnt/vol xfs rw 0 0\nserver:/export /nfs nfs rw,addr=192.0.2.1 0 0\n",
         {" /dev/sdb1 /mnt/vol", " server:/export /nfs"}},
        {"escapes in the source and the mount point",
         "/dev/my\\011disk /srv/my\\040vol ext3 rw 0 0",
         {" /dev/my\tdisk /srv/my vol"}},
        {"a line of one word is passed over", "rootfs\n\n/dev/root / ext3 rw 0 0\n", {" /dev/root /"}},
        {"no text", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> mounts;
        for (const KxMount& m : kxplatform::parseMounts(row.text))
            mounts.push_back(m.dev + " " + m.source + " " + m.mountPoint);
        EXPECT_EQ(mounts, row.mounts);
    }
}

TEST(KxProcTables, Swaps) {
    const std::string header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> files;
    };
    const Row rows[] = {
        {"a file and a partition",
         header + "/swap\\040file  file\t\t1024\t\t0\t\t-2\n/dev/dm-1 partition\t1024\t0\t-3\n",
         {"/swap file", "/dev/dm-1"}},
        {"the header alone", header, {}},
        {"the first line is the header, whatever it says",
         "/dev/sda2 partition 1 0 -1\n/dev/sdb2 partition 1 0 -2\n",
         {"/dev/sdb2"}},
        {"blank lines are passed over", header + "\n   \n/dev/sdc1 partition 1 0 -1", {"/dev/sdc1"}},
        {"no text", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> files;
        for (const KxSwap& s : kxplatform::parseSwaps(row.text)) {
            files.push_back(s.file);
            EXPECT_EQ(s.dev, "") << "only a look at the file tells";
        }
        EXPECT_EQ(files, row.files);
    }
}

// The file systems the system stands on, and the lab's stand-in for the root, which only adds.
TEST(KxProcTables, SystemMounts) {
    const std::string system = "/ the root file system; /boot the boot files; /usr the system's programs; ";
    struct Row {
        const char* name;
        const char* standIn;
        std::string mounts;
    } rows[] = {
        {"none named", nullptr, system},
        {"a mount point", "/tmp/kxvol", system + "/tmp/kxvol the root file system; "},
        // Regression: a stand-in named as one of the system's own would list it twice.
        {"one of the system's own", "/boot", system},
        {"empty", "", system},
        {"a relative path, which names no mount point", "tmp/kxvol", system},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string mounts;
        for (const KxSystemMount& m : kxplatform::systemMountsWith(row.standIn))
            mounts += m.mountPoint + " " + m.what + "; ";
        EXPECT_EQ(mounts, row.mounts);
    }
}

}  // namespace
