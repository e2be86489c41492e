// The device tree on a fake sysfs and /dev, linked the way the kernel and udev link them.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KxPlatformCore.h"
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

class KxDeviceTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two iSCSI disks and one with partitions, under their SCSI hosts.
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

        // dm-0: multipath over sdc and sda (made in that order: the tree must sort);
        // dm-1 stacked on dm-0; dm-2 over a partition; dm-3 and dm-4 a loop no kernel makes.
        for (const char* dm : {"dm-0", "dm-1", "dm-2", "dm-3", "dm-4"}) {
            dirs({std::string("devices/virtual/block/") + dm + "/slaves"});
            classLink(dm, std::string("devices/virtual/block/") + dm);
        }
        slave("dm-0", "sdc", "../../../../" + sdc.substr(8));
        slave("dm-0", "sda", "../../../../" + sda.substr(8));
        slave("dm-1", "dm-0", "../../dm-0");
        slave("dm-2", "sdb1", "../../../../" + sdb.substr(8) + "/sdb1");
        slave("dm-3", "dm-4", "../../dm-4");
        slave("dm-4", "dm-3", "../../dm-3");

        // /dev as udev makes it; sdc has no entry, as in a root that lacks one.
        for (const char* node : {"sda", "sdb", "sdb1", "dm-0", "dm-1"}) dir.write(std::string("dev/") + node, "");
        fs::create_directories(dir.path() / "dev/mapper");
        fs::create_directories(dir.path() / "dev/disk/by-id");
        fs::create_symlink("../dm-0", dir.path() / "dev/mapper/mpatha");
        fs::create_symlink("../dm-9", dir.path() / "dev/mapper/gone");
        fs::create_symlink("../../sdb", dir.path() / "dev/disk/by-id/scsi-36001405abc");
        fs::create_symlink("../../sdb1", dir.path() / "dev/disk/by-id/scsi-36001405abc-part1");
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

    std::string sys() const { return dir.file("sys"); }
    std::string dev() const { return dir.file("dev") + "/"; }

    TempDir dir;
};

TEST_F(KxDeviceTreeTest, DevicesAndParents) {
    const std::string mpath = "/dev/dm-0(/dev/sda,/dev/sdc)";
    struct Row {
        const char* name;
        const char* device;
        std::string node;
        std::string parent;
    };
    const Row rows[] = {
        {"a whole disk is its own parent", "/dev/sda", "/dev/sda", "/dev/sda"},
        {"a partition has its disk as parent", "/dev/sdb1", "/dev/sdb1", "/dev/sdb"},
        {"a by-id link to a disk", "/dev/disk/by-id/scsi-36001405abc", "/dev/sdb", "/dev/sdb"},
        {"a by-id link to a partition", "/dev/disk/by-id/scsi-36001405abc-part1", "/dev/sdb1", "/dev/sdb"},
        {"a multipath device by its mapper name, paths sorted", "/dev/mapper/mpatha", mpath, mpath},
        {"a multipath device by its kernel name", "/dev/dm-0", mpath, mpath},
        {"a bare kernel name", "dm-0", mpath, mpath},
        {"a missing /dev entry is taken by its last component", "/dev/sdc", "/dev/sdc", "/dev/sdc"},
        {"children of children", "/dev/dm-1", "/dev/dm-1(" + mpath + ")", "/dev/dm-1(" + mpath + ")"},
        {"a partition as a path device", "/dev/dm-2", "/dev/dm-2(/dev/sdb1)", "/dev/dm-2(/dev/sdb1)"},
        {"regression: a loop of slaves ends", "/dev/dm-3", "/dev/dm-3(/dev/dm-4(/dev/dm-3))",
         "/dev/dm-3(/dev/dm-4(/dev/dm-3))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWuError error = CWuError::Success();
        EXPECT_EQ(render(kxplatform::getDeviceAt(sys().c_str(), dev().c_str(), row.device, &error)), row.node);
        EXPECT_EQ(render(kxplatform::getParentDeviceAt(sys().c_str(), dev().c_str(), row.device, &error)), row.parent);
        EXPECT_TRUE(error.isSuccess()) << error.message();
    }
}

TEST_F(KxDeviceTreeTest, UnknownDevicesAreEmptyWithAReason) {
    struct Row {
        const char* name;
        const char* device;
        int code;
        const char* message;
    };
    const Row rows[] = {
        {"no such device", "/dev/sdz", ENOENT, "no block device /dev/sdz"},
        {"a dangling mapper link", "/dev/mapper/gone", ENOENT, "no block device /dev/mapper/gone"},
        {"a link that leads out of /dev", "/dev/escape", ENOENT, "outside"},
        {"a name that is no device name", "..", ENOENT, "no block device name in .."},
        {"/dev/.. leads out of /dev", "/dev/..", ENOENT, "outside"},
        {"an empty name", "", EINVAL, "no device name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CWuError error = CWuError::Success();
        EXPECT_TRUE(kxplatform::getDeviceAt(sys().c_str(), dev().c_str(), row.device, &error).isNull());
        EXPECT_EQ(error.code(), row.code);
        EXPECT_THAT(error.message(), HasSubstr(row.message));
        CWuError parentError;
        EXPECT_TRUE(kxplatform::getParentDeviceAt(sys().c_str(), dev().c_str(), row.device, &parentError).isNull());
        EXPECT_EQ(parentError.code(), row.code);
    }
    EXPECT_TRUE(kxplatform::getDeviceAt(sys().c_str(), dev().c_str(), nullptr, nullptr).isNull());
}

TEST_F(KxDeviceTreeTest, PartitionWhoseDiskIsGoneHasNoParent) {
    fs::remove(dir.path() / "sys/class/block/sdb");
    CWuError error;
    EXPECT_EQ(render(kxplatform::getDeviceAt(sys().c_str(), dev().c_str(), "/dev/sdb2", &error)), "/dev/sdb2");
    EXPECT_TRUE(kxplatform::getParentDeviceAt(sys().c_str(), dev().c_str(), "/dev/sdb2", &error).isNull());
    EXPECT_EQ(error.code(), ENOENT);
}

TEST(KxDeviceTree, HostRootsKnowNoCharacterDevice) {
    CWuError error;
    EXPECT_TRUE(KxDeviceTree::getDevice("/dev/null", &error).isNull());
    EXPECT_TRUE(KxDeviceTree::getParentDevice("/dev/null", &error).isNull());
    EXPECT_FALSE(error.isSuccess());
}

}  // namespace
