// The device tree on a fake sysfs and /dev, linked the way the kernel and udev link them.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KxStorageTreeAt.h"
#include "TempDir.h"
#include "kxplatform/KxDeviceTree.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// "/dev/dm-0(/dev/sda,/dev/sdc)": a node with its children, recursively.
std::string render(const SP<KxDevice>& node) {
    if (node.isNull()) return "(null)";
    std::string text = node->getName();
    const std::list<SP<KxDevice>> children = node->getChildren();
    if (children.empty()) return text;
    text += "(";
    for (auto it = children.begin(); it != children.end(); ++it) {
        text += (it == children.begin() ? "" : ",") + render(*it);
    }
    return text + ")";
}

// A target name as a remote target may choose it: a line break and a made-up disk line inside.
const std::string kForgedName = "iqn.2026-01.test:evil\n\t\t\tAttached scsi disk sdb\t\tState: running";

class KxDeviceTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two iSCSI disks in two sessions, and a local disk with partitions.
        const std::string sda = "devices/platform/host2/session1/target2:0:0/2:0:0:0/block/sda";
        const std::string sdc = "devices/platform/host3/session2/target3:0:0/3:0:0:0/block/sdc";
        const std::string sdb = "devices/pci0000:00/0000:00:05.0/virtio1/host0/target0:0:0/0:0:0:0/block/sdb";
        dirs({sda, sdc, sdb, sdb + "/sdb1", sdb + "/sdb2"});
        dir.write("sys/" + sdb + "/sdb1/partition", "1\n");
        dir.write("sys/" + sdb + "/sdb2/partition", "2\n");
        classLink("sda", sda);
        classLink("sdc", sdc);
        classLink("sdb", sdb);
        classLink("sdb1", sdb + "/sdb1");
        classLink("sdb2", sdb + "/sdb2");
        // Each disk's device link leads to its SCSI device, on whose path its session lies.
        for (const std::string& disk : {sda, sdc, sdb})
            fs::create_symlink("../..", dir.path() / "sys" / disk / "device");
        dir.write("sys/class/iscsi_session/session1/targetname", "iqn.2026-01.test:one\n");
        dir.write("sys/class/iscsi_session/session2/targetname", kForgedName + "\n");

        // dm-0: multipath over sdc and sda (made in that order: the tree must sort); dm-1 its
        // kpartx partition; dm-5 an LVM volume on dm-1; dm-2 a volume on a partition; dm-6 over
        // dm-0 and sda again (each disk once); dm-3 and dm-4 a loop no kernel makes.
        for (const char* dm : {"dm-0", "dm-1", "dm-2", "dm-3", "dm-4", "dm-5", "dm-6"}) {
            dirs({std::string("devices/virtual/block/") + dm + "/slaves"});
            classLink(dm, std::string("devices/virtual/block/") + dm);
        }
        slave("dm-0", "sdc", "../../../../" + sdc.substr(8));
        slave("dm-0", "sda", "../../../../" + sda.substr(8));
        slave("dm-1", "dm-0", "../../dm-0");
        slave("dm-5", "dm-1", "../../dm-1");
        slave("dm-2", "sdb1", "../../../../" + sdb.substr(8) + "/sdb1");
        slave("dm-6", "dm-0", "../../dm-0");
        slave("dm-6", "sda", "../../../../" + sda.substr(8));
        slave("dm-3", "dm-4", "../../dm-4");
        slave("dm-4", "dm-3", "../../dm-3");
        dir.write("sys/devices/virtual/block/dm-0/dm/name", "mpatha\n");
        dir.write("sys/devices/virtual/block/dm-1/dm/name", "mpatha-part1\n");
        dir.write("sys/devices/virtual/block/dm-5/dm/name", "vg-lv\n");

        // md0 over sda and sdc, with a partition md0p1.
        dirs({"devices/virtual/block/md0/slaves", "devices/virtual/block/md0/md0p1"});
        dir.write("sys/devices/virtual/block/md0/md0p1/partition", "1\n");
        classLink("md0", "devices/virtual/block/md0");
        classLink("md0p1", "devices/virtual/block/md0/md0p1");
        fs::create_symlink("../../../../" + sda.substr(8), dir.path() / "sys/devices/virtual/block/md0/slaves/sda");
        fs::create_symlink("../../../../" + sdc.substr(8), dir.path() / "sys/devices/virtual/block/md0/slaves/sdc");

        // /dev as udev makes it; sdc has no entry, as in a root that lacks one.
        for (const char* node : {"sda", "sdb", "sdb1", "dm-0", "dm-1", "dm-5"})
            dir.write(std::string("dev/") + node, "");
        fs::create_directories(dir.path() / "dev/mapper");
        fs::create_directories(dir.path() / "dev/disk/by-id");
        fs::create_directories(dir.path() / "dev/vg");
        fs::create_symlink("../dm-0", dir.path() / "dev/mapper/mpatha");
        fs::create_symlink("../dm-5", dir.path() / "dev/mapper/vg-lv");
        fs::create_symlink("../mapper/vg-lv", dir.path() / "dev/vg/lv");
        fs::create_symlink("../dm-9", dir.path() / "dev/mapper/gone");
        fs::create_symlink("../../sdb", dir.path() / "dev/disk/by-id/scsi-36001405abc");
        fs::create_symlink("../../sdb1", dir.path() / "dev/disk/by-id/scsi-36001405abc-part1");
        fs::create_symlink("../../sdq", dir.path() / "dev/disk/by-id/scsi-gone");
        fs::create_symlink("loop-b", dir.path() / "dev/loop-a");
        fs::create_symlink("loop-a", dir.path() / "dev/loop-b");
        fs::create_symlink("../../mapper/mpatha", dir.path() / "dev/disk/by-id/dm-name-mpatha");
        dir.write("outside/sda", "");
        fs::create_symlink("../outside/sda", dir.path() / "dev/escape");
    }

    void dirs(std::initializer_list<std::string> paths) {
        for (const std::string& p : paths) fs::create_directories(dir.path() / "sys" / p);
    }
    void classLink(const std::string& name, const std::string& target) {
        fs::create_directories(dir.path() / "sys/class/block");
        fs::create_symlink("../../" + target, dir.path() / "sys/class/block" / name);
    }
    void slave(const std::string& dm, const std::string& name, const std::string& target) {
        fs::create_symlink(target, dir.path() / "sys/devices/virtual/block" / dm / "slaves" / name);
    }

    // The dev root with a final "/", which counts as without it.
    kxplatform::StorageRoots roots() const {
        kxplatform::StorageRoots r;
        r.sys = dir.file("sys");
        r.dev = dir.file("dev") + "/";
        return r;
    }

    TempDir dir;
};

TEST_F(KxDeviceTreeTest, DevicesAndParents) {
    const std::string mpath = "/dev/dm-0(/dev/sda,/dev/sdc)";
    struct Row {
        const char* name;
        std::string device;
        std::string node;
        std::string parent;
    };
    const Row rows[] = {
        {"a whole disk is its own parent", "/dev/sdb", "/dev/sdb", "/dev/sdb"},
        {"a partition has its disk as parent", "/dev/sdb1", "/dev/sdb1", "/dev/sdb"},
        {"a by-id link to a disk", "/dev/disk/by-id/scsi-36001405abc", "/dev/sdb", "/dev/sdb"},
        {"a by-id link to a partition", "/dev/disk/by-id/scsi-36001405abc-part1", "/dev/sdb1", "/dev/sdb"},
        {"a multipath device by its mapper name, paths sorted", "/dev/mapper/mpatha", mpath, mpath},
        {"a multipath device by its kernel name", "/dev/dm-0", mpath, mpath},
        {"a bare kernel name", "dm-0", mpath, mpath},
        {"a missing /dev entry is taken by its last component", "/dev/sdc", "/dev/sdc", "/dev/sdc"},
        {"a link to a link", "/dev/disk/by-id/dm-name-mpatha", mpath, mpath},
        {"the kpartx partition of a map: the map's paths", "/dev/dm-1", "/dev/dm-1(/dev/sda,/dev/sdc)",
         "/dev/dm-1(/dev/sda,/dev/sdc)"},
        {"an LVM volume on that partition, through /dev/VG/LV", "/dev/vg/lv", "/dev/dm-5(/dev/sda,/dev/sdc)",
         "/dev/dm-5(/dev/sda,/dev/sdc)"},
        {"a missing /dev/mapper entry, by the map's dm/name", "/dev/mapper/mpatha-part1",
         "/dev/dm-1(/dev/sda,/dev/sdc)", "/dev/dm-1(/dev/sda,/dev/sdc)"},
        {"a volume on a partition: the partition's whole disk", "/dev/dm-2", "/dev/dm-2(/dev/sdb)",
         "/dev/dm-2(/dev/sdb)"},
        {"a disk below two levels at once is listed once", "/dev/dm-6", "/dev/dm-6(/dev/sda,/dev/sdc)",
         "/dev/dm-6(/dev/sda,/dev/sdc)"},
        {"a partition of a stacked device: the device's disks", "md0p1", "/dev/md0p1(/dev/sda,/dev/sdc)",
         "/dev/md0(/dev/sda,/dev/sdc)"},
        {"regression: a loop of slaves ends", "/dev/dm-3", "/dev/dm-3", "/dev/dm-3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWuError error = CWuError::Success();
        EXPECT_EQ(render(kxplatform::getDeviceAt(roots(), row.device.c_str(), &error)), row.node);
        EXPECT_EQ(render(kxplatform::getParentDeviceAt(roots(), row.device.c_str(), &error)), row.parent);
        EXPECT_TRUE(error.isSuccess()) << error.message();
    }
}

TEST_F(KxDeviceTreeTest, UnknownDevicesAreEmptyWithAReason) {
    struct Row {
        const char* name;
        std::string device;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {"no such device", "/dev/sdz", ENOENT, "no block device /dev/sdz"},
        {"a dangling mapper link", "/dev/mapper/gone", ENOENT, "no block device /dev/mapper/gone"},
        {"a missing mapper entry no map is named after", "/dev/mapper/nosuch", ENOENT,
         "no device-mapper device named nosuch"},
        {"a link that leads out of /dev", "/dev/escape", ENOENT, "outside"},
        {"a name that is no device name", "..", ENOENT, "no block device name in .."},
        {"/dev/.. leads out of /dev", "/dev/..", ENOENT, "outside"},
        {"an empty name", "", EINVAL, "no device name"},
        // Regression: the last component of any path that did not resolve was taken as the name.
        {"a path through a missing directory", "/dev/nonexistent/../sdb", ENOENT, "no block device"},
        {"a missing by-id name is never a kernel name", "/dev/disk/by-id/sdb", ENOENT, "no block device"},
        {"a dangling by-id link", "/dev/disk/by-id/scsi-gone", ENOENT, "no block device"},
        {"a link loop directly under /dev", "/dev/loop-a", ENOENT, "no block device"},
        {"a path through a link loop", "/dev/loop-a/sdb", ENOENT, "no block device"},
        {"a path too long to resolve", "/dev/" + std::string(40000, 'x') + "/sdb", ENOENT, "no block device"},
        {"a name too long for one entry", "/dev/" + std::string(40000, 'x'), ENOENT, "no block device"},
        {"a path outside /dev that ends in a disk's name", "/srv/dev/sdb", ENOENT, "no block device /srv/dev/sdb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWuError error = CWuError::Success();
        EXPECT_TRUE(kxplatform::getDeviceAt(roots(), row.device.c_str(), &error).isNull());
        EXPECT_EQ(error.code(), row.code);
        EXPECT_THAT(error.message(), HasSubstr(row.message));
        CWuError parentError;
        EXPECT_TRUE(kxplatform::getParentDeviceAt(roots(), row.device.c_str(), &parentError).isNull());
        EXPECT_EQ(parentError.code(), row.code);
    }
    EXPECT_TRUE(kxplatform::getDeviceAt(roots(), nullptr, nullptr).isNull());
}

TEST_F(KxDeviceTreeTest, PartitionWhoseDiskIsGoneHasNoParent) {
    fs::remove(dir.path() / "sys/class/block/sdb");
    CWuError error;
    EXPECT_EQ(render(kxplatform::getDeviceAt(roots(), "/dev/sdb2", &error)), "/dev/sdb2");
    EXPECT_TRUE(kxplatform::getParentDeviceAt(roots(), "/dev/sdb2", &error).isNull());
    EXPECT_EQ(error.code(), ENOENT);
    CWuError disksError;
    EXPECT_TRUE(kxplatform::getDisksUnderAt(roots(), "/dev/sdb2", &disksError).empty());
    EXPECT_EQ(disksError.code(), ENOENT);
}

// The disks a device stands on: the bottom of its stack, or, built on nothing, its whole disk.
TEST_F(KxDeviceTreeTest, DisksUnderADevice) {
    struct Row {
        const char* name;
        const char* device;
        std::string disks;  // joined by ","; empty for none
        int code;           // of the error; 0 when it is left alone
    };
    const Row rows[] = {
        {"a map's paths, sorted", "/dev/mapper/mpatha", "sda,sdc", 0},
        {"a volume on the map's partition", "/dev/vg/lv", "sda,sdc", 0},
        {"a kernel name is looked up under /dev", "dm-1", "sda,sdc", 0},
        {"a volume on a partition: the partition's disk", "dm-2", "sdb", 0},
        {"a disk stands for itself", "/dev/sdb", "sdb", 0},
        {"a plain partition for its disk", "sdb1", "sdb", 0},
        {"a partition of a stacked device: the device's disks", "md0p1", "sda,sdc", 0},
        {"regression: a loop of slaves ends", "dm-3", "dm-3", 0},
        {"no such device", "/dev/sdz", "", ENOENT},
        {"no name", "", "", EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWuError error = CWuError::Success();
        std::string disks;
        for (const std::string& disk : kxplatform::getDisksUnderAt(roots(), row.device, &error))
            disks += (disks.empty() ? "" : ",") + disk;
        EXPECT_EQ(disks, row.disks);
        EXPECT_EQ(error.code(), row.code);
    }
}

// A /dev entry that is a block device node is found by its number, whatever its name: what
// `dmsetup mknodes` and LVM leave in /dev/mapper without udev.
TEST_F(KxDeviceTreeTest, BlockDeviceNodesByTheirNumber) {
    fs::remove(dir.path() / "dev/mapper/mpatha");
    fs::remove(dir.path() / "dev/mapper/vg-lv");
    if (::mknod(dir.file("dev/mapper/mpatha").c_str(), S_IFBLK | 0600, makedev(253, 0)) != 0 ||
        ::mknod(dir.file("dev/mapper/vg-lv").c_str(), S_IFBLK | 0600, makedev(253, 5)) != 0 ||
        ::mknod(dir.file("dev/stale").c_str(), S_IFBLK | 0600, makedev(253, 9)) != 0) {
        GTEST_SKIP() << "cannot make block device nodes here: " << std::strerror(errno);
    }
    struct Row {
        const char* name;
        const char* device;
        std::string node;  // "" for no device
    };
    const Row rows[] = {
        {"a map's node", "/dev/mapper/mpatha", "/dev/dm-0(/dev/sda,/dev/sdc)"},
        {"a volume's node through /dev/VG/LV", "/dev/vg/lv", "/dev/dm-5(/dev/sda,/dev/sdc)"},
        {"a node whose number the kernel does not know", "/dev/stale", ""},
    };
    const auto withNumbers = [this] {
        fs::create_directories(dir.path() / "sys/dev/block");
        fs::create_symlink("../../devices/virtual/block/dm-0", dir.path() / "sys/dev/block/253:0");
        fs::create_symlink("../../devices/virtual/block/dm-5", dir.path() / "sys/dev/block/253:5");
    };
    withNumbers();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWuError error;
        const SP<KxDevice> node = kxplatform::getDeviceAt(roots(), row.device, &error);
        EXPECT_EQ(node.isNull() ? "" : render(node), row.node);
        if (row.node.empty()) {
            EXPECT_THAT(error.message(), HasSubstr("no block device 253:9"));
        }
    }
    // A kernel without /sys/dev/block (before 2.6.27): the device whose `dev` holds the number.
    fs::remove_all(dir.path() / "sys/dev");
    dir.write("sys/devices/virtual/block/dm-0/dev", "253:0\n");
    dir.write("sys/devices/virtual/block/dm-5/dev", "253:5\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("without /sys/dev/block: ") + row.name);
        CWuError error;
        const SP<KxDevice> node = kxplatform::getDeviceAt(roots(), row.device, &error);
        EXPECT_EQ(node.isNull() ? "" : render(node), row.node);
    }
    // Regression: the node's own name was taken unread, whatever device it had become.
    fs::remove(dir.path() / "dev/sdb");
    ASSERT_EQ(::mknod(dir.file("dev/sdb").c_str(), S_IFBLK | 0600, makedev(253, 5)), 0);
    EXPECT_EQ(render(kxplatform::getDeviceAt(roots(), "/dev/sdb", nullptr)), "/dev/dm-5(/dev/sda,/dev/sdc)");
}

TEST_F(KxDeviceTreeTest, TheIscsiTargetOfADisk) {
    struct Row {
        const char* name;
        const char* disk;
        std::string target;
    };
    const Row rows[] = {
        {"a disk of a session", "/dev/sda", "iqn.2026-01.test:one"},
        {"the name as the kernel holds it, line break and all", "/dev/sdc", kForgedName},
        {"a local disk", "/dev/sdb", ""},
        {"a partition of a local disk", "/dev/sdb1", ""},
        {"a device-mapper device", "/dev/dm-0", ""},
        {"a disk the kernel does not have", "/dev/sdz", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string target = "stale";
        CWuError error;
        EXPECT_TRUE(kxplatform::getIscsiTargetNameAt(roots(), row.disk, target, &error)) << error.message();
        EXPECT_EQ(target, row.target);
        EXPECT_TRUE(error.isSuccess());
    }
}

TEST_F(KxDeviceTreeTest, SysfsThatCannotNameTheTarget) {
    struct Row {
        const char* name;
        const char* remove;  // under sys/
        int sessions;        // getIscsiSessionCountAt afterwards
        const char* message;
    };
    // Each row takes away a little more.
    const Row rows[] = {
        {"a session without its targetname", "class/iscsi_session/session1/targetname", 2, "targetname"},
        {"a kernel without the iSCSI session class", "class/iscsi_session", 0, "no iSCSI transport"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "sys" / row.remove);
        std::string target = "stale";
        CWuError error;
        EXPECT_FALSE(kxplatform::getIscsiTargetNameAt(roots(), "/dev/sda", target, &error));
        EXPECT_EQ(target, "");
        EXPECT_THAT(error.message(), HasSubstr(row.message));
        EXPECT_EQ(kxplatform::getIscsiSessionCountAt(roots(), nullptr), row.sessions);
    }
}

TEST_F(KxDeviceTreeTest, SessionCount) {
    EXPECT_EQ(kxplatform::getIscsiSessionCountAt(roots(), nullptr), 2);
    dir.write("sys/class/iscsi_session/not-a-session", "");
    fs::remove_all(dir.path() / "sys/class/iscsi_session/session2");
    EXPECT_EQ(kxplatform::getIscsiSessionCountAt(roots(), nullptr), 1);
    CWuError error;
    kxplatform::StorageRoots none = roots();
    none.sys = dir.file("no-sysfs");
    EXPECT_EQ(kxplatform::getIscsiSessionCountAt(none, &error), -1);
    EXPECT_EQ(error.code(), ENOENT);
}

TEST(KxDeviceTree, HostRootsKnowNoCharacterDevice) {
    CWuError error;
    EXPECT_TRUE(KxDeviceTree::getDevice("/dev/null", &error).isNull());
    EXPECT_TRUE(KxDeviceTree::getParentDevice("/dev/null", &error).isNull());
    EXPECT_FALSE(error.isSuccess());
}

}  // namespace
