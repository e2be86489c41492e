// The storage tree and the device tree on fake trees laid out as each kernel era lays out sysfs
// and /dev: the same questions get the same answers on 2.6.18 (release 5), on 2.6.32 (release 6)
// and on today's kernels, and on the layouts between them that mix old and new entries.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxStorageTreeAt.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using kxplatform::StorageRoots;

// What a kernel has of the entries the trees read (the table at the top of KxStorageTree.cpp).
struct Era {
    const char* name;
    bool blockClass;     // /sys/class/block, devices below devices/, block/NAME below the SCSI device
    bool numbers;        // /sys/dev/block/MAJ:MIN
    bool partitionAttr;  // a partition's `partition`
    bool dmAttrs;        // dm/name, dm/uuid
    bool classLinks;     // class entries link into devices/ (class_device directories before)
};

const Era kEras[] = {
    {"2.6.18 (release 5)", false, false, false, false, false},
    {"2.6.27: the block class and /sys/dev/block, but no partition or dm/name", true, true, false, false, true},
    {"2.6.32 (release 6)", true, true, true, true, true},
    {"2.6.32 built with deprecated sysfs", false, true, true, true, true},
    {"today", true, true, true, true, true},
};

// Two sessions, each with one disk (sdb, sdc); sdb has a partition sdb1. dm-0 (mpatha) is a
// multipath map over both disks, dm-1 (mpatha1) its kpartx partition, dm-2 (vg-lv) a volume on
// sdb1. /dev as the era's tools make it: nodes made by dmsetup in /dev/mapper on the oldest,
// udev's links to ../dm-N on the others.
class EraTree {
public:
    EraTree(const Era& era, const TempDir& dir) : m_era(era), m_dir(dir) {
        m_roots.sys = dir.file("sys");
        m_roots.dev = dir.file("dev");
        // Never device-mapper's own control here: a test must not ask the host's kernel of its maps.
        dir.write("dev/mapper/control", "");
        session(1, "host2", "iqn.2026-01.test:one", "192.0.2.10");
        session(2, "host3", "iqn.2026-01.test:two", "192.0.2.11");
        disk("sdb", "8:16", lunDir("host2", 1, "2:0:0:1"));
        partition("sdb1", "8:17", "sdb");
        disk("sdc", "8:32", lunDir("host3", 2, "3:0:0:1"));
        map("dm-0", "253:0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
        map("dm-1", "253:1", "mpatha1", "part1-mpath-36001405aaa", {"dm-0"});
        map("dm-2", "253:2", "vg-lv", "LVM-Kx0aaa", {"sdb1"});
    }

    const StorageRoots& roots() const { return m_roots; }
    bool nodes() const { return m_nodes; }

private:
    std::string hostDir(const std::string& host) const { return "devices/platform/" + host; }
    std::string sessionDir(const std::string& host, int sid) const {
        return hostDir(host) + "/session" + std::to_string(sid);
    }
    std::string lunDir(const std::string& host, int sid, const std::string& hctl) const {
        return sessionDir(host, sid) + "/target" + hctl.substr(0, hctl.rfind(':')) + "/" + hctl;
    }

    void write(const std::string& at, const std::string& text) const { m_dir.write("sys/" + at, text + "\n"); }
    void mkdir(const std::string& at) const { fs::create_directories(m_dir.path() / "sys" / at); }
    // A relative link from sys/AT to sys/TO, as sysfs makes them.
    void link(const std::string& at, const std::string& to) const {
        const fs::path from = m_dir.path() / "sys" / at;
        fs::create_directories(from.parent_path());
        fs::create_symlink(fs::relative(m_dir.path() / "sys" / to, from.parent_path()), from);
    }
    // A class entry NAME of CLASS for the device directory DEVICE: a link to DEVICE/CLASS/NAME, or
    // (class_device, 2.6.18) a directory of its own with a `device` link; its attributes go there.
    std::string classEntry(const std::string& cls, const std::string& name, const std::string& device) const {
        const std::string entry = "class/" + cls + "/" + name;
        if (!m_era.classLinks) {
            link(entry + "/device", device);
            return entry;
        }
        const std::string at = device + "/" + cls + "/" + name;
        link(at + "/device", device);
        link(entry, at);
        return at;
    }

    void session(int sid, const std::string& host, const std::string& target, const std::string& address) {
        const std::string name = "session" + std::to_string(sid);
        const std::string s = classEntry("iscsi_session", name, sessionDir(host, sid));
        write(s + "/targetname", target);
        write(s + "/tpgt", "1");
        if (m_era.classLinks) write(s + "/state", "LOGGED_IN");
        const std::string cname = "connection" + std::to_string(sid) + ":0";
        const std::string c = classEntry("iscsi_connection", cname, sessionDir(host, sid) + "/" + cname);
        write(c + "/persistent_address", address);
        write(c + "/persistent_port", "3260");
        const std::string h = classEntry("scsi_host", host, hostDir(host));
        write(h + "/proc_name", "iscsi_tcp");
    }

    // The block device's own attributes, its entry in the class or in /sys/block, its number.
    void block(const std::string& name, const std::string& dev, const std::string& at, bool whole) {
        m_at[name] = at;
        write(at + "/dev", dev);
        write(at + "/size", "2048");
        mkdir(at + "/holders");
        if (whole) mkdir(at + "/slaves");
        if (m_era.blockClass) {
            link("class/block/" + name, at);
            if (whole) link("block/" + name, at);
        }
        if (m_era.numbers) link("dev/block/" + dev, at);
        const size_t colon = dev.find(':');
        const std::string node = m_dir.file("dev/" + name);
        m_nodes = m_nodes && ::mknod(node.c_str(), S_IFBLK | 0600,
                                     makedev(std::stoul(dev.substr(0, colon)), std::stoul(dev.substr(colon + 1)))) == 0;
    }

    void disk(const std::string& name, const std::string& dev, const std::string& lun) {
        write(lun + "/type", "0");
        write(lun + "/state", "running");
        link("bus/scsi/devices/" + lun.substr(lun.rfind('/') + 1), lun);
        const std::string at = m_era.blockClass ? lun + "/block/" + name : "block/" + name;
        block(name, dev, at, true);
        link(at + "/device", lun);
        if (!m_era.blockClass) link(lun + "/block:" + name, at);
    }

    void partition(const std::string& name, const std::string& dev, const std::string& disk) {
        const std::string at = m_at.at(disk) + "/" + name;
        block(name, dev, at, false);
        write(at + "/start", "2048");
        if (m_era.partitionAttr) write(at + "/partition", "1");
    }

    void map(const std::string& name, const std::string& dev, const std::string& dmName, const std::string& uuid,
             const std::vector<std::string>& slaves) {
        const std::string at = m_era.blockClass ? "devices/virtual/block/" + name : "block/" + name;
        block(name, dev, at, true);
        if (m_era.dmAttrs) {
            write(at + "/dm/name", dmName);
            write(at + "/dm/uuid", uuid);
        }
        for (const std::string& slave : slaves) {
            link(at + "/slaves/" + slave, m_at.at(slave));
            link(m_at.at(slave) + "/holders/" + name, at);
        }
        const fs::path node = m_dir.path() / "dev/mapper" / dmName;
        if (m_era.dmAttrs) {
            fs::create_symlink("../" + name, node);
        } else {
            const struct stat st = statOf(m_dir.file("dev/" + name));
            m_nodes = m_nodes && ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) == 0;
        }
    }

    static struct stat statOf(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st;
    }

    const Era& m_era;
    const TempDir& m_dir;
    StorageRoots m_roots;
    std::map<std::string, std::string> m_at;  // a block device's directory below sys/
    bool m_nodes = true;                      // every /dev node could be made
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

std::string render(const SP<KxDevice>& node) {
    if (node.isNull()) return "(null)";
    std::string text = node->getName();
    std::vector<std::string> children;
    for (const SP<KxDevice>& child : node->getChildren()) children.push_back(render(child));
    return children.empty() ? text : text + "(" + joined(children) + ")";
}

KxBlockDevice blockOf(const StorageRoots& roots, const std::string& name) {
    KxBlockDevice device;
    if (!kxplatform::blockDeviceAt(roots, name, device)) device.name = "(none)";
    return device;
}

struct Question {
    const char* name;
    std::function<std::string(const StorageRoots&)> ask;
    std::string answer;  // the same on every era
};

const Question kQuestions[] = {
    {"the sessions, with their portal, host and disks",
     [](const StorageRoots& r) {
         std::string text;
         for (const KxIscsiSession& s : kxplatform::iscsiSessionsAt(r)) {
             text += std::to_string(s.sid) + " " + s.target + " " + s.address + ":" + std::to_string(s.port) + " " +
                     s.host + " " + s.transport;
             for (const KxScsiLun& lun : s.luns) text += " " + lun.hctl + "=" + lun.disk;
             text += ";";
         }
         return text;
     },
     "1 iqn.2026-01.test:one 192.0.2.10:3260 host2 tcp 2:0:0:1=sdb;"
     "2 iqn.2026-01.test:two 192.0.2.11:3260 host3 tcp 3:0:0:1=sdc;"},
    {"the session count",
     [](const StorageRoots& r) { return std::to_string(kxplatform::getIscsiSessionCountAt(r, nullptr)); }, "2"},
    {"a disk's session",
     [](const StorageRoots& r) {
         KxIscsiSession s;
         return kxplatform::diskSessionAt(r, "sdc", s) ? std::to_string(s.sid) + " " + s.target : "none";
     },
     "2 iqn.2026-01.test:two"},
    {"a disk's target",
     [](const StorageRoots& r) {
         std::string target;
         return kxplatform::getIscsiTargetNameAt(r, "/dev/sdb", target, nullptr) ? target : "(fails)";
     },
     "iqn.2026-01.test:one"},
    {"a partition is attached through no session",
     [](const StorageRoots& r) {
         std::string target = "stale";
         return kxplatform::getIscsiTargetNameAt(r, "/dev/sdb1", target, nullptr) ? "[" + target + "]" : "(fails)";
     },
     "[]"},
    {"a disk: its number, size and partitions",
     [](const StorageRoots& r) {
         const KxBlockDevice d = blockOf(r, "sdb");
         return d.dev + " " + std::to_string(d.sizeBytes) + " part=" + std::to_string(d.partition) + " [" +
                joined(d.partitions) + "]";
     },
     "8:16 1048576 part=0 [sdb1]"},
    {"the whole disk of a partition",
     [](const StorageRoots& r) {
         const KxBlockDevice d = blockOf(r, "sdb1");
         return d.dev + " part=" + std::to_string(d.partition) + " whole=" + d.wholeDisk;
     },
     "8:17 part=1 whole=sdb"},
    {"the parent of a partition",
     [](const StorageRoots& r) { return render(kxplatform::getParentDeviceAt(r, "/dev/sdb1", nullptr)); }, "/dev/sdb"},
    {"holders of a disk, of a partition, of a map",
     [](const StorageRoots& r) {
         return joined(blockOf(r, "sdb").holders) + " " + joined(blockOf(r, "sdb1").holders) + " " +
                joined(blockOf(r, "dm-0").holders);
     },
     "dm-0 dm-2 dm-1"},
    {"slaves of a map and of a volume on a partition",
     [](const StorageRoots& r) { return joined(blockOf(r, "dm-0").slaves) + " " + joined(blockOf(r, "dm-2").slaves); },
     "sdb,sdc sdb1"},
    {"the maps' names, and their /dev/mapper entries",
     [](const StorageRoots& r) {
         std::string text;
         for (const char* name : {"dm-0", "dm-1", "dm-2"}) {
             const KxBlockDevice d = blockOf(r, name);
             text += d.dmName + (d.mapperNode ? "+ " : "- ");
         }
         return text + "[" + blockOf(r, "sdb").dmName + "]";
     },
     "mpatha+ mpatha1+ vg-lv+ []"},
    {"the bottom disks of a map",
     [](const StorageRoots& r) { return joined(kxplatform::getDisksUnderAt(r, "/dev/mapper/mpatha", nullptr)); },
     "sdb,sdc"},
    {"the bottom disks of a partition on a map",
     [](const StorageRoots& r) { return joined(kxplatform::getDisksUnderAt(r, "dm-1", nullptr)); }, "sdb,sdc"},
    {"the bottom disks of a volume on a partition",
     [](const StorageRoots& r) { return joined(kxplatform::getDisksUnderAt(r, "/dev/mapper/vg-lv", nullptr)); }, "sdb"},
    {"a node in /dev/mapper, by its number",
     [](const StorageRoots& r) { return render(kxplatform::getDeviceAt(r, "/dev/mapper/mpatha", nullptr)); },
     "/dev/dm-0(/dev/sdb,/dev/sdc)"},
    {"a partition's node",
     [](const StorageRoots& r) { return render(kxplatform::getDeviceAt(r, "/dev/sdb1", nullptr)); }, "/dev/sdb1"},
    {"every block device", [](const StorageRoots& r) { return joined(kxplatform::blockNamesAt(r)); },
     "dm-0,dm-1,dm-2,sdb,sdb1,sdc"},
    {"which exist",
     [](const StorageRoots& r) {
         std::string text;
         for (const char* name : {"sdb", "sdb1", "dm-2", "sdz", "sdb2", "sdc1", "holders"})
             text += std::to_string(kxplatform::blockExistsAt(r, name));
         return text;
     },
     "1110000"},
};

TEST(KxStorageErasTest, TheSameAnswersOnEveryEra) {
    for (const Era& era : kEras) {
        SCOPED_TRACE(era.name);
        TempDir dir;
        const EraTree tree(era, dir);
        if (!tree.nodes()) GTEST_SKIP() << "block device nodes cannot be made here: " << std::strerror(errno);
        for (const Question& q : kQuestions) {
            SCOPED_TRACE(q.name);
            EXPECT_EQ(q.ask(tree.roots()), q.answer);
        }
        // 2.6.18 has no session state in sysfs, and the tree makes none up.
        for (const KxIscsiSession& s : kxplatform::iscsiSessionsAt(tree.roots()))
            EXPECT_EQ(s.state, era.classLinks ? "LOGGED_IN" : "");
        // A map's uuid has no other source in sysfs than dm/uuid; without it, only device-mapper
        // itself could say, and a control that is no character device is not asked.
        EXPECT_EQ(blockOf(tree.roots(), "dm-0").dmUuid, era.dmAttrs ? "mpath-36001405aaa" : "");
    }
}

// Without /sys/dev/block a node is found by the `dev` of the block devices; without dm/name a map
// by the number of its node in /dev/mapper. A node whose number no device has is none.
TEST(KxStorageErasTest, NumbersWhereTheOldKernelsHaveNoIndex) {
    TempDir dir;
    const EraTree tree(kEras[0], dir);
    if (!tree.nodes()) GTEST_SKIP() << "block device nodes cannot be made here: " << std::strerror(errno);
    const StorageRoots& r = tree.roots();
    struct Row {
        const char* name;
        std::string id, hint, device;
    } rows[] = {
        {"by the node's own name", "8:17", "sdb1", "sdb1"},
        {"a node named otherwise: every device is read", "8:17", "mpatha", "sdb1"},
        {"a name that is another device's", "253:2", "sdb", "dm-2"},
        {"no device has the number", "8:99", "sdb", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxplatform::blockByNumberAt(r, row.id, row.hint), row.device);
    }
    EXPECT_EQ(kxplatform::mapNamedAt(r, "vg-lv"), "dm-2");
    EXPECT_EQ(kxplatform::mapNamedAt(r, "nosuch"), "");
    // A regular file in /dev/mapper names no map.
    dir.write("dev/mapper/plain", "");
    EXPECT_EQ(kxplatform::mapNamedAt(r, "plain"), "");
    // A map whose node is gone from /dev/mapper has no name to be found by.
    fs::remove(dir.path() / "dev/mapper/mpatha1");
    EXPECT_EQ(blockOf(r, "dm-1").dmName, "");
}

}  // namespace
