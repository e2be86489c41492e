// The openers of block devices on a fake /proc whose fd entries lead to block device nodes made
// for the test (mknod needs root; without it the tests skip).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxOpeners.h"
#include "KxStorageTreeAt.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using kxplatform::Opener;

class KxOpenersTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc = dir.file("proc");
        fs::create_directories(proc);
        fs::create_directories(dir.file("dev"));
        if (!node("sdc", makedev(8, 32)) || !node("dm-3", makedev(253, 3)) || !node("sdz", makedev(65, 160))) {
            GTEST_SKIP() << "cannot make block device nodes here (mknod needs root)";
        }
        dir.write("dev/plain", "not a device\n");
    }

    bool node(const std::string& name, dev_t number) {
        return ::mknod(dir.file("dev/" + name).c_str(), S_IFBLK | 0600, number) == 0;
    }
    void process(int pid, const std::string& comm) {
        dir.write("proc/" + std::to_string(pid) + "/comm", comm + "\n");
        fs::create_directories(proc + "/" + std::to_string(pid) + "/fd");
    }
    void fd(int pid, int number, const std::string& devName) {
        fs::create_symlink(dir.file("dev/" + devName),
                           proc + "/" + std::to_string(pid) + "/fd/" + std::to_string(number));
    }
    void maps(int pid, const std::string& text) { dir.write("proc/" + std::to_string(pid) + "/maps", text); }

    TempDir dir;
    std::string proc;
};

std::string Describe(const std::vector<Opener>& openers) {
    std::string text;
    for (const Opener& o : openers) {
        text += std::to_string(o.pid) + " " + o.command + " " + std::to_string(major(o.device)) + ":" +
                std::to_string(minor(o.device)) + "; ";
    }
    return text;
}

TEST_F(KxOpenersTest, FindsWritersThroughTheirDescriptorsAndMappingsButNotTheQuietOnes) {
    process(4711, "dd");  // the writer the O_EXCL probe cannot see
    fd(4711, 0, "plain");
    fd(4711, 3, "sdc");
    fd(4711, 4, "sdc");  // the same device twice is one row
    process(300, "multipathd");
    fd(300, 7, "sdc");
    process(301, "(udev-worker)");
    fd(301, 9, "dm-3");
    process(302, "systemd-udevd");
    fd(302, 9, "sdc");
    process(500, "qemu-system-x86");
    maps(500, "7f0000000000-7f0000001000 rw-s 00000000 00:05 123  " + dir.file("dev/dm-3") +
                  "\n"
                  "7f0000002000-7f0000003000 r-xp 00000000 00:05 124  /usr/lib/libc.so.6\n"
                  "7f0000004000-7f0000005000 rw-p 00000000 00:00 0 \n");
    process(600, "kxiscsi");  // the caller itself
    fd(600, 5, "sdc");
    process(700, "cat");
    fd(700, 1, "sdz");  // a device of another stack
    // Regression: the multipath -u that a udev worker ran for a path's change event refused the
    // detach that followed an attach of 64 LUNs. What udev's workers run is listed, marked as
    // udev's (it holds the device only for the event); a program that anything else runs is not.
    process(801, "multipath");
    dir.write("proc/801/stat", "801 (multipath) S 301 801 1 0 -1 4194560 0 0 0 0\n");
    fd(801, 3, "sdc");
    process(802, "kpartx");
    dir.write("proc/802/stat", "802 (kpartx) S 302 802 1 0 -1 4194560 0 0 0 0\n");
    fd(802, 3, "dm-3");
    process(803, "blkid");
    dir.write("proc/803/stat", "803 (blkid) R 700 803 1 0 -1 4194560 0 0 0 0\n");
    fd(803, 3, "sdc");
    dir.write("proc/self/comm", "kxiscsi\n");
    dir.write("proc/net/dev", "");

    const std::vector<Opener> all = kxplatform::openersAt(proc, {makedev(8, 32), makedev(253, 3)}, 600);
    EXPECT_EQ("500 qemu-system-x86 253:3; 801 multipath 8:32; 802 kpartx 253:3; 803 blkid 8:32; 4711 dd 8:32; ",
              Describe(all));
    std::string udevs;
    for (const Opener& o : all) udevs += o.udevChild ? std::to_string(o.pid) + " " : "";
    EXPECT_EQ("801 802 ", udevs);
    const std::vector<Opener> sdc = kxplatform::openersAt(proc, {makedev(8, 32)}, 600);
    ASSERT_EQ(3u, sdc.size());
    EXPECT_EQ("dd", sdc[2].command);
    EXPECT_EQ(dir.file("dev/sdc"), sdc[2].node);
}

// A program that udev runs for an event (its parent a udev worker or udev itself) is marked so:
// it holds the device only until the event is processed. The parent is read from the child's
// stat, whose name may hold blanks and parentheses.
TEST_F(KxOpenersTest, AProgramOfUdevIsMarked) {
    struct Row {
        const char* name;
        std::string parent;  // the parent's comm; empty: no such process
        bool udev;
    } rows[] = {
        {"a child of a udev worker", "(udev-worker)", true},
        {"a child of systemd-udevd", "systemd-udevd", true},
        {"a child of an old udevd", "udevd", true},
        {"a child of a shell", "bash", false},
        {"a parent gone", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(proc);
        fs::create_directories(proc);
        process(4010, "multipath");
        dir.write("proc/4010/stat", "4010 (multi path) (x)) S 77 4010 4010 0 -1 0\n");
        fd(4010, 5, "sdc");
        if (!row.parent.empty()) process(77, row.parent);
        const std::vector<Opener> found = kxplatform::openersAt(proc, {makedev(8, 32)}, 1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].udevChild, row.udev);
    }
}

// A kernel before 2.6.33 has no /proc/PID/comm: the name is read from the process's stat.
TEST_F(KxOpenersTest, OnAKernelWithoutCommTheNameComesFromStat) {
    dir.write("proc/4711/stat", "4711 (dd) D 1 4711 4711 0 -1 4194560 0 0 0 0\n");
    fs::create_directories(proc + "/4711/fd");
    fd(4711, 3, "sdc");
    dir.write("proc/300/stat", "300 (multipathd) S 1 300 300 0 -1 0 0 0 0 0\n");
    fs::create_directories(proc + "/300/fd");
    fd(300, 7, "sdc");
    EXPECT_EQ("4711 dd 8:32; ", Describe(kxplatform::openersAt(proc, {makedev(8, 32)}, 1)));
}

TEST_F(KxOpenersTest, NothingAskedOrNothingOpenIsNoOpener) {
    process(4711, "dd");
    fd(4711, 3, "sdc");
    EXPECT_TRUE(kxplatform::openersAt(proc, {}, 1).empty());
    EXPECT_TRUE(kxplatform::openersAt(proc, {makedev(65, 160)}, 1).empty());
    EXPECT_TRUE(kxplatform::openersAt(dir.file("no-proc"), {makedev(8, 32)}, 1).empty());
}

// A loop device backed by a disk of the stack (losetup --find --show /dev/sdc) holds it for no
// process, and the O_EXCL probe passes: the loop's own entries in sysfs tell. Here the fake /dev
// has no loop nodes to ask LOOP_GET_STATUS64 of, so each backing_file decides.
TEST_F(KxOpenersTest, ALoopDeviceBackedByAnAskedForDeviceHoldsIt) {
    const std::string sys = dir.file("sys");
    auto loop = [&](const std::string& name, const std::string& backing) {
        fs::create_directories(sys + "/block/" + name);
        if (!backing.empty()) dir.write("sys/block/" + name + "/loop/backing_file", backing + "\n");
    };
    loop("loop0", dir.file("dev/sdc"));  // backed by the disk
    loop("loop1", dir.file("image"));    // backed by a regular file
    dir.write("image", "");
    loop("loop2", dir.file("dev/sdz"));    // backed by another stack's device
    loop("loop3", "");                     // not bound: no loop/ entries
    loop("loop10", dir.file("dev/dm-3"));  // backed by the map, after loop2 by number
    loop("loop5", dir.file("dev/gone"));   // its backing node is gone: nothing to tell
    loop("loopy", dir.file("dev/sdc"));    // no loop device's name
    fs::create_directories(sys + "/block/sdc");

    const std::vector<kxplatform::LoopBacking> found =
        kxplatform::loopBackingsAt(sys, dir.file("dev"), {makedev(8, 32), makedev(253, 3)});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].loop, "loop0");
    EXPECT_EQ(found[0].device, makedev(8, 32));
    EXPECT_EQ(found[1].loop, "loop10");
    EXPECT_EQ(found[1].device, makedev(253, 3));
    EXPECT_TRUE(kxplatform::loopBackingsAt(sys, dir.file("dev"), {}).empty());
    EXPECT_TRUE(kxplatform::loopBackingsAt(dir.file("no-sys"), dir.file("dev"), {makedev(8, 32)}).empty());

    // The storage tree's openers: the processes, then the loops, as the detach reads them.
    process(4711, "dd");
    fd(4711, 3, "sdc");
    kxplatform::StorageRoots roots;
    roots.sys = sys;
    roots.dev = dir.file("dev");
    roots.proc = proc;
    const std::vector<KxOpener> openers = kxplatform::blockOpenersAt(roots, {"8:32", "253:3"}, 1);
    ASSERT_EQ(openers.size(), 3u);
    EXPECT_EQ(openers[0].pid, 4711);
    EXPECT_EQ(openers[0].command, "dd");
    EXPECT_EQ(openers[0].loop, "");
    EXPECT_EQ(openers[1].pid, 0);
    EXPECT_EQ(openers[1].dev, "8:32");
    EXPECT_EQ(openers[1].loop, "loop0");
    EXPECT_EQ(openers[2].dev, "253:3");
    EXPECT_EQ(openers[2].loop, "loop10");
}

// The real driver's word: a loop on a loop, set up through a node that is then removed, is still
// told by LOOP_GET_STATUS64 (its backing_file names the removed node, "... (deleted)"). Needs
// root and the loop driver; skipped otherwise.
TEST(KxOpenersLoop, TheDriverNamesTheBackingDeviceWhereverItsNodeWent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up loop devices";
    TempDir dir;
    dir.write("image", std::string(1 << 20, '\0'));
    auto losetup = [](const std::string& args) {
        std::string out;
        if (FILE* p = ::popen(("losetup " + args + " 2>/dev/null").c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
            if (::pclose(p) != 0) out.clear();
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    const std::string lower = losetup("--find --show " + dir.file("image"));
    if (lower.empty()) GTEST_SKIP() << "no loop device can be set up here";
    struct stat st {};
    ASSERT_EQ(::stat(lower.c_str(), &st), 0);
    const dev_t number = st.st_rdev;
    const std::string node = dir.file("node");
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, number), 0);
    const std::string upper = losetup("--find --show " + node);
    ::unlink(node.c_str());
    std::vector<kxplatform::LoopBacking> found;
    if (!upper.empty()) found = kxplatform::loopBackingsAt("/sys", "/dev", {number});
    if (!upper.empty()) std::system(("losetup -d " + upper).c_str());
    std::system(("losetup -d " + lower).c_str());
    ASSERT_FALSE(upper.empty()) << "the loop on the loop could not be set up";
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ("/dev/" + found[0].loop, upper);
    EXPECT_EQ(found[0].device, number);
}

}  // namespace
