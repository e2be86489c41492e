// The storage tree on a fake sysfs, /dev and /proc, laid out and linked the way the kernel lays
// them out for iSCSI sessions, SCSI devices, partitions and device-mapper maps.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KxStorageTreeAt.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using kxplatform::StorageRoots;
using ::testing::ElementsAre;

class KxStorageTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        roots.sys = dir.file("sys");
        roots.dev = dir.file("dev");
        roots.proc = dir.file("proc");
        fs::create_directories(roots.dev);
        fs::create_directories(roots.proc);

        // Session 1 on host2: LUN 0 a controller without a disk, LUN 1 the disk sdb with a
        // partition, and sdb under the map dm-0 (mpatha), which dm-1 sits on.
        session(1, "host2", "iqn.2026-01.test:vol1", "192.0.2.10", "3260");
        lun("host2", 1, "2:0:0:0", "12", "");
        lun("host2", 1, "2:0:0:1", "0", "sdb", "8:16", "2048");
        partition("host2", 1, "2:0:0:1", "sdb", "sdb1", "8:17");
        dm("dm-0", "253:0", "mpatha", "mpath-36001405aaa", {"sdb"});
        dm("dm-1", "253:1", "mpatha1", "part1-mpath-36001405aaa", {"dm-0"});
        // Session 10 (sorts after session 2 by number, not by name) on host3, through an IPv6
        // portal: its disk is not bound yet.
        session(10, "host3", "iqn.2026-01.test:vol2", "2001:db8::5", "3261");
        lun("host3", 10, "3:0:0:1", "0", "");
        write("sys/" + sessionDir("host2", 1) + "/iscsi_session/session1/ifacename", "default\n");
        write("sys/" + sessionDir("host3", 10) + "/iscsi_session/session10/ifacename", "eth1-a\n");
        // Session 2 on host4, whose connection has no persistent address (only the current
        // one), and whose disk is linked the way the oldest kernels link it: "block:sdd".
        session(2, "host4", "iqn.2026-01.test:vol3", "", "");
        write(connectionDir(2) + "/address", "192.0.2.11\n");
        write(connectionDir(2) + "/port", "3260\n");
        lun("host4", 2, "4:0:0:2", "0", "");
        fs::create_symlink("../../../../../block/sdd",
                           dir.path() / "sys" / lunDir("host4", 2, "4:0:0:2") / "block:sdd");
    }

    std::string hostDir(const std::string& host) const { return "devices/platform/" + host; }
    std::string sessionDir(const std::string& host, int sid) const {
        return hostDir(host) + "/session" + std::to_string(sid);
    }
    std::string connectionDir(int sid) const {
        return "sys/class/iscsi_connection/connection" + std::to_string(sid) + ":0";
    }
    std::string lunDir(const std::string& host, int sid, const std::string& hctl) const {
        const std::string target = "target" + hctl.substr(0, hctl.rfind(':'));
        return sessionDir(host, sid) + "/" + target + "/" + hctl;
    }

    void write(const std::string& path, const std::string& text) { dir.write(path, text); }
    void link(const std::string& target, const std::string& at) {
        fs::create_directories((dir.path() / at).parent_path());
        fs::create_symlink(target, dir.path() / at);
    }
    // A relative link from sys/A to sys/B, as sysfs makes them.
    void sysLink(const std::string& at, const std::string& to) {
        const fs::path from = dir.path() / "sys" / at;
        fs::create_directories(from.parent_path());
        fs::create_symlink(fs::relative(dir.path() / "sys" / to, from.parent_path()), from);
    }

    void session(int sid, const std::string& host, const std::string& target, const std::string& address,
                 const std::string& port) {
        const std::string s = sessionDir(host, sid);
        const std::string name = "session" + std::to_string(sid);
        write("sys/" + s + "/iscsi_session/" + name + "/targetname", target + "\n");
        write("sys/" + s + "/iscsi_session/" + name + "/state", "LOGGED_IN\n");
        write("sys/" + s + "/iscsi_session/" + name + "/tpgt", "1\n");
        sysLink(s + "/iscsi_session/" + name + "/device", s);
        sysLink("class/iscsi_session/" + name, s + "/iscsi_session/" + name);
        const std::string c = "connection" + std::to_string(sid) + ":0";
        write("sys/" + s + "/" + c + "/iscsi_connection/" + c + "/persistent_address", address + "\n");
        write("sys/" + s + "/" + c + "/iscsi_connection/" + c + "/persistent_port", port + "\n");
        sysLink("class/iscsi_connection/" + c, s + "/" + c + "/iscsi_connection/" + c);
        write("sys/" + hostDir(host) + "/scsi_host/" + host + "/proc_name", "iscsi_tcp\n");
        write("sys/" + hostDir(host) + "/scsi_host/" + host + "/scan", "");
        sysLink("class/scsi_host/" + host, hostDir(host) + "/scsi_host/" + host);
    }

    void lun(const std::string& host, int sid, const std::string& hctl, const std::string& type,
             const std::string& disk, const std::string& dev = "", const std::string& size = "0") {
        const std::string l = lunDir(host, sid, hctl);
        write("sys/" + l + "/type", type + "\n");
        write("sys/" + l + "/state", "running\n");
        write("sys/" + l + "/delete", "");
        sysLink("bus/scsi/devices/" + hctl, l);
        if (disk.empty()) return;
        const std::string b = l + "/block/" + disk;
        block(b, disk, dev, size);
        sysLink(b + "/device", l);
    }

    void block(const std::string& at, const std::string& name, const std::string& dev, const std::string& size) {
        write("sys/" + at + "/dev", dev + "\n");
        write("sys/" + at + "/size", size + "\n");
        fs::create_directories(dir.path() / "sys" / at / "holders");
        fs::create_directories(dir.path() / "sys" / at / "slaves");
        sysLink("class/block/" + name, at);
        write("dev/" + name, "");
    }

    void partition(const std::string& host, int sid, const std::string& hctl, const std::string& disk,
                   const std::string& name, const std::string& dev) {
        const std::string at = lunDir(host, sid, hctl) + "/block/" + disk + "/" + name;
        block(at, name, dev, "1024");
        write("sys/" + at + "/partition", "1\n");
    }

    void dm(const std::string& name, const std::string& dev, const std::string& dmName, const std::string& uuid,
            const std::vector<std::string>& slaves) {
        const std::string at = "devices/virtual/block/" + name;
        block(at, name, dev, "2048");
        write("sys/" + at + "/dm/name", dmName + "\n");
        write("sys/" + at + "/dm/uuid", uuid + "\n");
        for (const std::string& slave : slaves) {
            sysLink(at + "/slaves/" + slave, "class/block/" + slave);
            sysLink("class/block/" + slave + "/holders/" + name, at);
        }
        write("dev/mapper/" + dmName, "");
    }

    TempDir dir;
    StorageRoots roots;
};

TEST_F(KxStorageTreeTest, SessionsWithTheirPortalHostAndLuns) {
    const std::vector<KxIscsiSession> sessions = kxplatform::iscsiSessionsAt(roots);
    ASSERT_EQ(sessions.size(), 3u);
    struct Row {
        int sid;
        std::string target, address;
        int port;
        std::string host;
        std::string iface;              // session 2 has no ifacename, as on the oldest kernels
        std::vector<std::string> luns;  // "HCTL type disk"
    } rows[] = {
        {1, "iqn.2026-01.test:vol1", "192.0.2.10", 3260, "host2", "default", {"2:0:0:0 12 ", "2:0:0:1 0 sdb"}},
        {2, "iqn.2026-01.test:vol3", "192.0.2.11", 3260, "host4", "", {"4:0:0:2 0 sdd"}},
        {10, "iqn.2026-01.test:vol2", "2001:db8::5", 3261, "host3", "eth1-a", {"3:0:0:1 0 "}},
    };
    for (size_t i = 0; i < sessions.size(); ++i) {
        const KxIscsiSession& s = sessions[i];
        SCOPED_TRACE("session " + std::to_string(rows[i].sid));
        EXPECT_EQ(s.sid, rows[i].sid);
        EXPECT_EQ(s.target, rows[i].target);
        EXPECT_EQ(s.address, rows[i].address);
        EXPECT_EQ(s.port, rows[i].port);
        EXPECT_EQ(s.tpgt, 1);
        EXPECT_EQ(s.state, "LOGGED_IN");
        EXPECT_EQ(s.transport, "tcp");
        EXPECT_EQ(s.host, rows[i].host);
        EXPECT_EQ(s.iface, rows[i].iface);
        std::vector<std::string> luns;
        for (const KxScsiLun& l : s.luns) {
            luns.push_back(l.hctl + " " + std::to_string(l.type) + " " + l.disk);
            EXPECT_EQ(l.state, "running");
        }
        EXPECT_EQ(luns, rows[i].luns);
    }
}

// The kernel prints a session's ifacename that iscsid never set as "(null)": no iface, as where
// the attribute is missing.
// The index of the sessions' targets answers for the sessions it holds, as they are listed now
// (name and inode), in the boot and the class directory it was made for; a session it does not
// hold is read, a target's own session is read whole and has the last word, and an index that
// another user could have written is not read at all.
TEST_F(KxStorageTreeTest, TheIndexOfTheSessionsTargets) {
    roots.index = dir.file("index");
    write("proc/sys/kernel/random/boot_id", "4b4f39a6-6a1b-4b8b-9d5e-2f1a9c3e7d10\n");
    const std::string vol1 = "iqn.2026-01.test:vol1", vol2 = "iqn.2026-01.test:vol2";
    const auto sids = [&](const std::string& target, bool keep = false) {
        std::vector<int> found;
        for (const KxIscsiSession& s : kxplatform::iscsiSessionsAt(roots, &target, keep)) found.push_back(s.sid);
        return found;
    };
    const std::string file = roots.index + "/session-targets";
    EXPECT_EQ(sids(vol2), std::vector<int>{10});
    EXPECT_FALSE(fs::exists(file)) << "written without being asked to";
    EXPECT_EQ(sids(vol2, true), std::vector<int>{10});
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // Another target's session is taken from the index: its targetname is not read again.
    write("sys/" + sessionDir("host2", 1) + "/iscsi_session/session1/targetname", "iqn.2026-01.test:vol2\n");
    EXPECT_EQ(sids(vol2), std::vector<int>{10}) << "the index answered for session1";
    // A target's own session is read whole: where the index is wrong, the session has the word.
    write("sys/" + sessionDir("host3", 10) + "/iscsi_session/session10/targetname", "iqn.2026-01.test:vol9\n");
    EXPECT_TRUE(sids(vol2).empty());
    write("sys/" + sessionDir("host3", 10) + "/iscsi_session/session10/targetname", vol2 + "\n");

    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"a session listed with another inode (a new session of that name)",
         [&] {
             fs::remove(dir.path() / "sys/class/iscsi_session/session1");
             sysLink("class/iscsi_session/session1", sessionDir("host2", 1) + "/iscsi_session/session1");
         }},
        {"another boot", [&] { write("proc/sys/kernel/random/boot_id", "0c1e2d3f-0000-4000-8000-000000000001\n"); }},
        {"an index others may write", [&] { fs::permissions(file, fs::perms::others_write, fs::perm_options::add); }},
        {"an index that is a link",
         [&] {
             fs::rename(file, file + ".real");
             fs::create_symlink(file + ".real", file);
         }},
        {"a cut index", [&] { fs::resize_file(file, fs::file_size(file) - 3); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write("sys/" + sessionDir("host2", 1) + "/iscsi_session/session1/targetname", vol1 + "\n");
        fs::remove(file);
        fs::remove(file + ".real");
        ASSERT_EQ(sids(vol1, true), std::vector<int>{1});
        write("sys/" + sessionDir("host2", 1) + "/iscsi_session/session1/targetname", "iqn.2026-01.test:vol2\n");
        row.change();
        EXPECT_EQ(sids(vol2), (std::vector<int>{1, 10})) << "the index was taken for session1";
    }
}

TEST_F(KxStorageTreeTest, AnIfacenameOfNullIsNone) {
    write("sys/" + sessionDir("host2", 1) + "/iscsi_session/session1/ifacename", "(null)\n");
    const std::vector<KxIscsiSession> sessions = kxplatform::iscsiSessionsAt(roots);
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions[0].sid, 1);
    EXPECT_EQ(sessions[0].iface, "");
}

// open-iscsi gives each session one connection, CID 0: it is looked up by that name, and the
// class is listed only for a session whose connection has another CID.
TEST_F(KxStorageTreeTest, ConnectionByItsNameElseByTheListing) {
    // Listed before connection1:0, so a look through the listing would take it.
    write("sys/class/iscsi_connection/connection1:-stale/persistent_address", "198.51.100.99\n");
    write("sys/class/iscsi_connection/connection1:-stale/persistent_port", "9\n");
    // Session 10's only connection has CID 1.
    const std::string c1 = sessionDir("host3", 10) + "/connection10:1/iscsi_connection/connection10:1";
    write("sys/" + c1 + "/persistent_address", "2001:db8::6\n");
    write("sys/" + c1 + "/persistent_port", "3262\n");
    fs::remove(dir.path() / "sys/class/iscsi_connection/connection10:0");
    sysLink("class/iscsi_connection/connection10:1", c1);
    struct Row {
        const char* name;
        int sid;
        std::string address;
        int port;
    } rows[] = {
        {"by the name connectionN:0", 1, "192.0.2.10", 3260},
        {"by the listing when there is no connectionN:0", 10, "2001:db8::6", 3262},
    };
    const std::vector<KxIscsiSession> sessions = kxplatform::iscsiSessionsAt(roots);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto s = std::find_if(sessions.begin(), sessions.end(),
                                    [&row](const KxIscsiSession& x) { return x.sid == row.sid; });
        ASSERT_NE(s, sessions.end());
        EXPECT_EQ(s->address, row.address);
        EXPECT_EQ(s->port, row.port);
    }
    // Without any connection a session still reads, with no portal.
    fs::remove_all(dir.path() / "sys/class/iscsi_connection");
    for (const KxIscsiSession& s : kxplatform::iscsiSessionsAt(roots)) {
        SCOPED_TRACE(s.sid);
        EXPECT_EQ(s.address, "");
        EXPECT_EQ(s.port, 0);
    }
}

// A disk's session is the sessionN on its SCSI device's path, read without a walk of the others:
// the same session, LUNs and all, as the walk gives.
// A target's sessions alone, as the whole walk has them; a name is compared byte for byte.
TEST_F(KxStorageTreeTest, TheSessionsOfOneTarget) {
    const std::vector<KxIscsiSession> all = kxplatform::iscsiSessionsAt(roots);
    const struct {
        std::string target;
        std::vector<int> sids;
    } rows[] = {
        {"iqn.2026-01.test:vol2", {10}},
        {"iqn.2026-01.test:vol1", {1}},
        {"IQN.2026-01.TEST:VOL1", {}},
        {"iqn.2026-01.test:vol", {}},
        {"", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const std::vector<KxIscsiSession> mine = kxplatform::iscsiSessionsAt(roots, &row.target);
        std::vector<int> sids;
        for (const KxIscsiSession& s : mine) {
            sids.push_back(s.sid);
            const auto same =
                std::find_if(all.begin(), all.end(), [&](const KxIscsiSession& a) { return a.sid == s.sid; });
            ASSERT_NE(same, all.end());
            EXPECT_EQ(s.address, same->address);
            EXPECT_EQ(s.luns.size(), same->luns.size());
        }
        EXPECT_EQ(sids, row.sids);
    }
}

TEST_F(KxStorageTreeTest, TheSessionOfADisk) {
    struct Row {
        const char* name;
        const char* disk;
        int sid;  // 0: no session
    } rows[] = {
        {"a disk of a session", "sdb", 1},
        {"a partition is no disk of a session", "sdb1", 0},
        {"a map is no disk of a session", "dm-0", 0},
        {"no such block device", "sdz", 0},
        {"a name that is no kernel name", "../sdb", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KxIscsiSession s;
        s.sid = 99;
        EXPECT_EQ(kxplatform::diskSessionAt(roots, row.disk, s), row.sid != 0);
        EXPECT_EQ(s.sid, row.sid);
        if (row.sid == 0) continue;
        const KxIscsiSession walked = kxplatform::iscsiSessionsAt(roots)[0];
        EXPECT_EQ(s.target, walked.target);
        EXPECT_EQ(s.address, walked.address);
        EXPECT_EQ(s.host, walked.host);
        ASSERT_EQ(s.luns.size(), walked.luns.size());
        EXPECT_EQ(s.luns[1].disk, "sdb");
    }
    // A disk whose session directory is gone from the class has none.
    fs::remove(dir.path() / "sys/class/iscsi_session/session1");
    KxIscsiSession s;
    EXPECT_FALSE(kxplatform::diskSessionAt(roots, "sdb", s));
}

TEST_F(KxStorageTreeTest, NoSessionsWithoutTheClass) {
    StorageRoots empty = roots;
    empty.sys = dir.file("no-sys");
    EXPECT_TRUE(kxplatform::iscsiSessionsAt(empty).empty());
}

TEST_F(KxStorageTreeTest, BlockDevicesWithTheirStack) {
    KxBlockDevice d;
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d));
    EXPECT_EQ(d.dev, "8:16");
    EXPECT_EQ(d.sizeBytes, 2048u * 512);
    EXPECT_FALSE(d.partition);
    EXPECT_THAT(d.partitions, ElementsAre("sdb1"));
    EXPECT_THAT(d.holders, ElementsAre("dm-0"));
    EXPECT_TRUE(d.slaves.empty());
    EXPECT_TRUE(d.dmName.empty());

    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb1", d));
    EXPECT_TRUE(d.partition);
    EXPECT_EQ(d.wholeDisk, "sdb");
    EXPECT_TRUE(d.partitions.empty());

    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "dm-0", d));
    EXPECT_EQ(d.dmName, "mpatha");
    EXPECT_EQ(d.dmUuid, "mpath-36001405aaa");
    EXPECT_THAT(d.slaves, ElementsAre("sdb"));
    EXPECT_THAT(d.holders, ElementsAre("dm-1"));
    EXPECT_TRUE(d.mapperNode);

    // udev's database: a device it has processed has an entry; a host without the database
    // waits for nothing.
    roots.udev = dir.file("run/udev/data");
    fs::create_directories(roots.udev);
    write("run/udev/data/b8:16", "E:ID_SERIAL=36001405aaa\n");
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d));
    EXPECT_TRUE(d.udevDone);
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "dm-0", d));
    EXPECT_FALSE(d.udevDone);
    roots.udev = dir.file("no-udev");
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "dm-0", d));
    EXPECT_TRUE(d.udevDone);

    for (const char* name : {"sdz", "", "..", "../sdb", "sdb/holders"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kxplatform::blockDeviceAt(roots, name, d));
        EXPECT_TRUE(d.name.empty());
    }
}

// A query reads the fields it is asked for and leaves the others as made, so a query for holders
// answers on a tree whose size cannot be read.
TEST_F(KxStorageTreeTest, BlockDeviceFieldsAsAsked) {
    const fs::path size = dir.path() / "sys" / lunDir("host2", 1, "2:0:0:1") / "block/sdb/size";
    fs::remove(size);
    fs::create_directories(size);
    struct Row {
        const char* name;
        const char* device;
        unsigned fields;
        std::string expected;  // the record, rendered by show()
    } rows[] = {
        {"holders only", "sdb", KxBlockHolders, "sdb dev= size=0 part=0 whole= dm= slaves= holders=dm-0 parts="},
        {"an unreadable size is 0", "sdb", KxBlockSize | KxBlockNumber,
         "sdb dev=8:16 size=0 part=0 whole= dm= slaves= holders= parts="},
        {"partitions, which need to know whether it is one", "sdb", KxBlockPartitions,
         "sdb dev= size=0 part=0 whole= dm= slaves= holders= parts=sdb1"},
        {"a partition's disk", "sdb1", KxBlockWhole, "sdb1 dev= size=0 part=1 whole=sdb dm= slaves= holders= parts="},
        {"a map's name and slaves", "dm-0", KxBlockMapper | KxBlockSlaves,
         "dm-0 dev= size=0 part=0 whole= dm=mpatha slaves=sdb holders= parts="},
        {"nothing but that it exists", "dm-1", 0, "dm-1 dev= size=0 part=0 whole= dm= slaves= holders= parts="},
    };
    const auto show = [](const KxBlockDevice& d) {
        const auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
            return text;
        };
        return d.name + " dev=" + d.dev + " size=" + std::to_string(d.sizeBytes) +
               " part=" + std::to_string(d.partition) + " whole=" + d.wholeDisk + " dm=" + d.dmName +
               " slaves=" + list(d.slaves) + " holders=" + list(d.holders) + " parts=" + list(d.partitions);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KxBlockDevice d;
        ASSERT_TRUE(kxplatform::blockDeviceAt(roots, row.device, d, row.fields));
        EXPECT_EQ(show(d), row.expected);
    }
    // The nodes need the device number and the map's name, which are read for them.
    KxBlockDevice d;
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "dm-0", d, KxBlockNodes));
    EXPECT_TRUE(d.mapperNode);
    EXPECT_EQ(d.dev, "253:0");
    EXPECT_TRUE(d.dmUuid.empty());
}

// What multipath's question is answered from: the LUN's identifier the kernel shows (the same
// on every path of a LUN), udev's properties of a disk, and multipath's wwids file.
TEST_F(KxStorageTreeTest, WwidsUdevPropertiesAndTheWwidsFile) {
    roots.udev = dir.file("udev");
    roots.multipath = dir.file("multipath");
    write("sys/" + lunDir("host2", 1, "2:0:0:1") + "/wwid", "naa.6001405aaa\n");
    // A second path of the same LUN, and a disk of a kernel that shows no identifier.
    session(3, "host5", "iqn.2026-01.test:vol1", "192.0.2.11", "3260");
    lun("host5", 3, "5:0:0:1", "0", "sdc", "8:32", "2048");
    write("sys/" + lunDir("host5", 3, "5:0:0:1") + "/wwid", "naa.6001405aaa\n");
    lun("host5", 3, "5:0:0:2", "0", "sde", "8:64", "2048");
    EXPECT_EQ(kxplatform::blockWwidsAt(roots),
              (std::vector<std::pair<std::string, std::string>>{{"sdb", "naa.6001405aaa"}, {"sdc", "naa.6001405aaa"}}));
    write("udev/b8:16",
          "S:disk/by-id/scsi-36001405aaa\nI:29135898\nE:ID_SERIAL=36001405aaa\nE:DM_MULTIPATH_DEVICE_PATH=0\n"
          "E:ID_MODEL_ENC=LUN\\x20x=y\nG:systemd\nE:\nE:=no key\n");
    KxBlockDevice d;
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d, KxBlockWwid | KxBlockUdevEnv));
    EXPECT_EQ(d.wwid, "naa.6001405aaa");
    EXPECT_EQ(d.udevEnv,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ID_SERIAL", "36001405aaa"}, {"DM_MULTIPATH_DEVICE_PATH", "0"}, {"ID_MODEL_ENC", "LUN\\x20x=y"}}));
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d));
    EXPECT_TRUE(d.wwid.empty() && d.udevEnv.empty()) << "asked for by name only";
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sde", d, KxBlockWwid | KxBlockUdevEnv));
    EXPECT_TRUE(d.wwid.empty() && d.udevEnv.empty()) << "no identifier, no entry";

    EXPECT_TRUE(kxplatform::multipathWwidsAt(roots).empty()) << "no file";
    write("multipath/wwids",
          "# Multipath wwids, Version : 1.0\n# Valid WWIDs:\n/36001405aaa/\n/36001405bbb/\n//\nnot a line\n");
    EXPECT_EQ(kxplatform::multipathWwidsAt(roots), (std::vector<std::string>{"36001405aaa", "36001405bbb"}));
}

// The firmware's tables that iscsiadm -m fw reads: the iBFT's sysfs directory, an offload
// driver's iscsi_boot* one, or a device tree; anything else under /sys/firmware is none.
TEST_F(KxStorageTreeTest, TheFirmwaresBootTablesAreTheOnesIscsiadmReads) {
    struct Row {
        const char* name;
        const char* made;  // a directory below the roots, or "" for none
        bool tables;
    } rows[] = {
        {"nothing", "", false},
        {"EFI and ACPI only", "sys/firmware/efi", false},
        {"the iBFT", "sys/firmware/ibft", true},
        {"an offload driver's boot table", "sys/firmware/iscsi_boot0", true},
        {"a device tree", "proc/device-tree", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "sys/firmware");
        fs::remove_all(dir.path() / "proc/device-tree");
        fs::create_directories(dir.path() / "sys/firmware/acpi");
        if (*row.made != '\0') fs::create_directories(dir.path() / row.made);
        EXPECT_EQ(kxplatform::firmwareBootTablesAt(roots), row.tables);
    }
}

// A /dev entry counts as the node only when it is that block device: a regular file or a node
// of another device number is not (a stale node after the device went).
TEST_F(KxStorageTreeTest, DevNodeIsTheBlockDeviceItself) {
    KxBlockDevice d;
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d));
    EXPECT_FALSE(d.devNode) << "a regular file";
    if (geteuid() != 0) GTEST_SKIP() << "block nodes need root (mknod)";
    fs::remove(dir.path() / "dev/sdb");
    ASSERT_EQ(::mknod(dir.file("dev/sdb").c_str(), S_IFBLK | 0600, makedev(8, 16)), 0);
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d));
    EXPECT_TRUE(d.devNode);
    fs::remove(dir.path() / "dev/sdb");
    ASSERT_EQ(::mknod(dir.file("dev/sdb").c_str(), S_IFBLK | 0600, makedev(8, 32)), 0);
    ASSERT_TRUE(kxplatform::blockDeviceAt(roots, "sdb", d));
    EXPECT_FALSE(d.devNode) << "a node of another device";
}

// The tables are parsed in the platform core (KxProcTablesTest); here they are read below the proc
// root, and a swap area's device number below the dev root.
TEST_F(KxStorageTreeTest, MountsAndSwaps) {
    EXPECT_TRUE(kxplatform::mountsAt(roots).empty()) << "no mountinfo";
    write("proc/self/mountinfo",
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "40 22 8:17 / /mnt/my\\040vol rw,relatime shared:20 master:3 - xfs /dev/sdb1 rw\n");
    const std::vector<KxMount> mounts = kxplatform::mountsAt(roots);
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[1].dev, "8:17");
    EXPECT_EQ(mounts[1].mountPoint, "/mnt/my vol");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");

    // A kernel without mountinfo (before 2.6.26): /proc/self/mounts, each mount's device from its
    // source's node, else, for a source under /dev that is no node, from its mount point.
    fs::remove(dir.path() / "proc/self/mountinfo");
    fs::create_directories(dir.path() / "mnt");
    write("proc/self/mounts",
          "rootfs / rootfs rw 0 0\n/dev/root " + dir.file("mnt") +
              " ext3 rw 0 0\nserver:/export /nfs nfs rw 0 0\n/dev/sdb1 /mnt/my\\040vol xfs rw 0 0\n");
    struct stat mnt {};
    ASSERT_EQ(::stat(dir.file("mnt").c_str(), &mnt), 0);
    const std::string mntDev = std::to_string(major(mnt.st_dev)) + ":" + std::to_string(minor(mnt.st_dev));
    std::vector<std::string> old;
    for (const KxMount& m : kxplatform::mountsAt(roots)) old.push_back(m.dev + " " + m.source);
    EXPECT_EQ(old, (std::vector<std::string>{" rootfs", mntDev + " /dev/root", " server:/export", " /dev/sdb1"}))
        << "a regular file as /dev/sdb1: no node; its mount point is no path here";
    if (geteuid() == 0) {
        fs::remove(dir.path() / "dev/sdb1");
        ASSERT_EQ(::mknod(dir.file("dev/sdb1").c_str(), S_IFBLK | 0600, makedev(8, 17)), 0);
        EXPECT_EQ(kxplatform::mountsAt(roots)[3].dev, "8:17") << "the node's number, read below the dev root";
        EXPECT_EQ(kxplatform::mountsAt(roots)[3].mountPoint, "/mnt/my vol");
    }

    write("proc/swaps",
          "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
          "/swap\\040file                          file\t\t1024\t\t0\t\t-2\n"
          "/dev/dm-1                               partition\t1024\t\t0\t\t-3\n");
    const std::vector<KxSwap> swaps = kxplatform::swapsAt(roots);
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].file, "/swap file");
    EXPECT_EQ(swaps[0].dev, "");
    EXPECT_EQ(swaps[1].file, "/dev/dm-1");
    EXPECT_EQ(swaps[1].dev, "") << "a regular file is no block device";
    if (geteuid() == 0) {
        fs::remove(dir.path() / "dev/dm-1");
        ASSERT_EQ(::mknod(dir.file("dev/dm-1").c_str(), S_IFBLK | 0600, makedev(253, 1)), 0);
        EXPECT_EQ(kxplatform::swapsAt(roots)[1].dev, "253:1") << "read below the dev root";
    }
}

TEST_F(KxStorageTreeTest, ExclusiveOpenOnlyOfABlockDevice) {
    EXPECT_EQ(kxplatform::openExclusiveAt(roots, "sdb"), ENOTBLK) << "a regular file is no device to claim";
    EXPECT_EQ(kxplatform::openExclusiveAt(roots, "sdz"), ENOENT);
    EXPECT_EQ(kxplatform::openExclusiveAt(roots, "../sdb"), EINVAL);
    EXPECT_EQ(kxplatform::flushBuffersAt(roots, "sdb"), ENOTBLK);
    EXPECT_EQ(kxplatform::flushBuffersAt(roots, "a/b"), EINVAL);
}

TEST_F(KxStorageTreeTest, ProcessByName) {
    write("proc/1/comm", "init\n");
    write("proc/812/comm", "multipathd\n");
    write("proc/self/comm", "multipathd\n");  // not a process directory of its own
    EXPECT_TRUE(kxplatform::processRunningAt(roots, "multipathd"));
    EXPECT_FALSE(kxplatform::processRunningAt(roots, "iscsid"));
    fs::remove_all(dir.path() / "proc/812");
    EXPECT_FALSE(kxplatform::processRunningAt(roots, "multipathd"));

    // Without /proc/PID/comm (before 2.6.33) the name is the one in /proc/PID/stat, between the
    // first "(" and the last ")", whatever it holds.
    struct Row {
        const char* name;
        const char* stat;
        const char* comm;
        bool running;
    } rows[] = {
        {"a plain name", "812 (multipathd) S 1 812 812 0 -1 0", "multipathd", true},
        {"a name with a blank and a parenthesis", "813 (my ) daemon) S 1 813", "my ) daemon", true},
        {"a name in parentheses", "814 ((udev-worker)) S 1 814", "(udev-worker)", true},
        {"another name", "815 (iscsid) S 1 815", "multipathd", false},
        {"a stat with no name", "816", "multipathd", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "proc");
        write("proc/1/stat", "1 (init) S 0 1 1 0 -1 0\n");
        write(std::string("proc/") + std::string(row.stat).substr(0, 3) + "/stat", std::string(row.stat) + "\n");
        EXPECT_EQ(kxplatform::processRunningAt(roots, row.comm), row.running);
    }
}

// The writes go into the attribute files that exist, and nowhere else: a name that is not a
// host or an H:C:T:L is refused before any path is made of it, and no file is ever created.
TEST_F(KxStorageTreeTest, WritesIntoSysfsAttributes) {
    EXPECT_EQ(kxplatform::rescanHostAt(roots, "host3"), 0);
    EXPECT_EQ(readFile(dir.file("sys/" + hostDir("host3") + "/scsi_host/host3/scan")), "- - -\n");
    EXPECT_EQ(kxplatform::deleteScsiDeviceAt(roots, "2:0:0:1"), 0);
    EXPECT_EQ(readFile(dir.file("sys/" + lunDir("host2", 1, "2:0:0:1") + "/delete")), "1\n");

    EXPECT_EQ(kxplatform::rescanHostAt(roots, "host9"), ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "sys/class/scsi_host/host9"));
    for (const char* bad : {"../host2", "host", "host2/..", "hostx"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kxplatform::rescanHostAt(roots, bad), EINVAL);
    }
    // Signs, empty parts and a part past the bound are no H:C:T:L either.
    for (const char* bad :
         {"2:0:0", "2:0:0:1/..", "a:b:c:d", "2:0:0:1:5", "", "+2:0:0:1", "2::0:1", "2:0:0:10000000010"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kxplatform::deleteScsiDeviceAt(roots, bad), EINVAL);
    }
    EXPECT_EQ(kxplatform::deleteScsiDeviceAt(roots, "9:0:0:1"), ENOENT);
}

// A session's recovery_tmo is read as the signed number the kernel prints, and written into the
// entry that exists: a session without one gets none made.
TEST_F(KxStorageTreeTest, ASessionsRecoveryTimeoutIsReadAndWritten) {
    const std::string entry = "sys/" + sessionDir("host2", 1) + "/iscsi_session/session1/recovery_tmo";
    write(entry, "120\n");
    int seconds = 0;
    ASSERT_TRUE(kxplatform::sessionRecoveryTimeoutAt(roots, 1, seconds));
    EXPECT_EQ(seconds, 120);
    EXPECT_EQ(kxplatform::setSessionRecoveryTimeoutAt(roots, 1, 30), 0);
    EXPECT_EQ(readFile(dir.file(entry)), "30\n");
    ASSERT_TRUE(kxplatform::sessionRecoveryTimeoutAt(roots, 1, seconds));
    EXPECT_EQ(seconds, 30);
    // A session told to hold its I/O for ever.
    write(entry, "-1\n");
    ASSERT_TRUE(kxplatform::sessionRecoveryTimeoutAt(roots, 1, seconds));
    EXPECT_EQ(seconds, -1);
    write(entry, "soon\n");
    EXPECT_FALSE(kxplatform::sessionRecoveryTimeoutAt(roots, 1, seconds));

    EXPECT_FALSE(kxplatform::sessionRecoveryTimeoutAt(roots, 10, seconds));
    EXPECT_EQ(kxplatform::setSessionRecoveryTimeoutAt(roots, 10, 30), ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "sys" / sessionDir("host3", 10) / "iscsi_session/session10/recovery_tmo"));
    EXPECT_FALSE(kxplatform::sessionRecoveryTimeoutAt(roots, 7, seconds));
    EXPECT_EQ(kxplatform::setSessionRecoveryTimeoutAt(roots, -1, 30), EINVAL);
}

TEST(KxStorageEventsTest, NodesComingAndGoingWakeTheWait) {
    TempDir dir;
    const std::string dev = dir.file("dev");
    fs::create_directories(dev);
    int uevents = -1, inotify = -1;
    kxplatform::openStorageEvents(dev, false, uevents, inotify);
    ASSERT_GE(inotify, 0);
    EXPECT_FALSE(kxplatform::waitStorageEvents(dev, uevents, inotify, 0)) << "nothing happened yet";

    dir.write("dev/sdb", "");
    EXPECT_TRUE(kxplatform::waitStorageEvents(dev, uevents, inotify, 60000));
    EXPECT_FALSE(kxplatform::waitStorageEvents(dev, uevents, inotify, 0)) << "the event was taken";

    // /dev/mapper made after the listener started is watched from the next wait on.
    fs::create_directories(dir.path() / "dev/mapper");
    EXPECT_TRUE(kxplatform::waitStorageEvents(dev, uevents, inotify, 60000));
    dir.write("dev/mapper/mpatha", "");
    EXPECT_TRUE(kxplatform::waitStorageEvents(dev, uevents, inotify, 60000));
    fs::remove(dir.path() / "dev/mapper/mpatha");
    EXPECT_TRUE(kxplatform::waitStorageEvents(dev, uevents, inotify, 60000));

    kxplatform::closeStorageEvents(uevents, inotify);
    EXPECT_EQ(inotify, -1);
    // Without listeners the wait still returns, so the caller looks again.
    EXPECT_TRUE(kxplatform::waitStorageEvents(dev, uevents, inotify, 60000));
}

// The ledger of the uevent socket: the kernel's events and udev's announcements of those it has
// processed, per block device; what it does not know (no announcements, some lost) udev's queue
// answers.
TEST(KxStorageEventsTest, TheLedgerTellsWhenUdevIsDoneWithADevice) {
    const auto kernel = [](const std::string& action, const std::string& name, unsigned long long seq,
                           const std::string& subsystem = "block") {
        const std::string text = action + "@/devices/x/" + name + std::string(1, '\0') + "ACTION=" + action + '\0' +
                                 "DEVPATH=/devices/x/" + name + '\0' + "SUBSYSTEM=" + subsystem + '\0' +
                                 "DEVNAME=" + name + '\0' + "SEQNUM=" + std::to_string(seq) + '\0';
        return text;
    };
    const auto udev = [](const std::string& name, unsigned long long seq, uint32_t magic = 0xfeedcafe) {
        const std::string properties = "ACTION=add" + std::string(1, '\0') + "SUBSYSTEM=block" + '\0' +
                                       "DEVNAME=/dev/" + name + '\0' + "SEQNUM=" + std::to_string(seq) + '\0';
        struct {
            char prefix[8] = "libudev";
            uint32_t magic;
            uint32_t headerSize = 40;
            uint32_t offset = 40;
            uint32_t length;
            uint32_t rest[4] = {};  // the filters libudev puts there
        } header;
        header.magic = htonl(magic);
        header.length = static_cast<uint32_t>(properties.size());
        return std::string(reinterpret_cast<const char*>(&header), sizeof header) + properties;
    };
    TempDir dir;
    const std::string run = dir.file("udev");
    kxplatform::UeventLedger ledger;
    ledger.udevHeard = true;
    EXPECT_TRUE(kxplatform::udevDoneIn(ledger, "sdb", run)) << "no event seen";
    kxplatform::noteUevent(ledger, kernel("add", "sdb", 757), 0, true);
    kxplatform::noteUevent(ledger, kernel("change", "sdb", 764), 0, true);
    kxplatform::noteUevent(ledger, kernel("add", "host5", 758, "scsi_host"), 0, true);
    EXPECT_FALSE(kxplatform::udevDoneIn(ledger, "sdb", run));
    kxplatform::noteUevent(ledger, udev("sdb", 757), 4321, true);
    EXPECT_FALSE(kxplatform::udevDoneIn(ledger, "sdb", run)) << "the change is still to be processed";
    // Not udev's: another user's process, a message without the magic, one that claims the kernel.
    kxplatform::noteUevent(ledger, udev("sdb", 764), 4321, false);
    kxplatform::noteUevent(ledger, udev("sdb", 764, 0xdeadbeef), 4321, true);
    kxplatform::noteUevent(ledger, kernel("change", "sdb", 765), 4321, true);
    EXPECT_FALSE(kxplatform::udevDoneIn(ledger, "sdb", run));
    kxplatform::noteUevent(ledger, udev("sdb", 764), 4321, true);
    EXPECT_TRUE(kxplatform::udevDoneIn(ledger, "sdb", run));
    EXPECT_TRUE(kxplatform::udevDoneIn(ledger, "host5", run)) << "only block devices are kept";
    // A message cut short, or with properties past its end, is passed over.
    std::string cut = udev("sdc", 800);
    cut.resize(30);
    kxplatform::noteUevent(ledger, cut, 4321, true);
    EXPECT_TRUE(kxplatform::udevDoneIn(ledger, "sdc", run));

    // What it cannot tell, udev's queue answers: the queue file is there while events wait.
    kxplatform::noteUevent(ledger, kernel("add", "sdd", 900), 0, true);
    ledger.lost = true;
    EXPECT_TRUE(kxplatform::udevDoneIn(ledger, "sdd", run));
    dir.write("udev/queue", "");
    EXPECT_FALSE(kxplatform::udevDoneIn(ledger, "sdb", run));
    ledger.lost = false;
    ledger.udevHeard = false;
    EXPECT_FALSE(kxplatform::udevDoneIn(ledger, "sdb", run));
}

}  // namespace
