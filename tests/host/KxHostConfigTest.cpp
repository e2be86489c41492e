// The host's boot files as the platform core reads them: /etc/fstab lines as administrators write
// them, open-iscsi's initiator name file as its packages and its administrators leave it, and
// the reads below a root of the test's own.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxPlatformCore.h"
#include "TempDir.h"
#include "kxtk/KxText.h"

namespace {

std::string shown(const KxFstabEntry& e) {
    return std::to_string(e.line) + " " + e.source + " " + e.mountPoint + " " + e.type + " [" +
           kxtk::join(e.options, "|") + "]";
}

TEST(KxHostConfig, FstabLines) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> entries;  // "line source mount-point type [options]"
    } rows[] = {
        {"a volume by UUID with _netdev and nofail",
         "UUID=0b5a3e6c-2f4e-4c39-9a55-3c1f2e7d8a41  /mnt/vol   xfs   _netdev,nofail  0 0\n",
         {"1 UUID=0b5a3e6c-2f4e-4c39-9a55-3c1f2e7d8a41 /mnt/vol xfs [_netdev|nofail]"}},
        {"comments, blank lines and a comment after blanks keep the line numbers",
         "# /etc/fstab\n\n   # UUID=x /old xfs defaults 0 0\n/dev/mapper/mpatha\t/mnt/vol2\text4\tdefaults 0 0\n",
         {"4 /dev/mapper/mpatha /mnt/vol2 ext4 [defaults]"}},
        {"no options field, no type",
         "/dev/sdb1 /mnt/a\nLABEL=data /mnt/b xfs\n",
         {"1 /dev/sdb1 /mnt/a  []", "2 LABEL=data /mnt/b xfs []"}},
        {"octal escapes in the source, the mount point and an option",
         "LABEL=my\\040data /mnt/my\\040vol xfs x-systemd.requires=iscsi\\054service,nofail 0 0\n",
         {"1 LABEL=my data /mnt/my vol xfs [x-systemd.requires=iscsi,service|nofail]"}},
        {"empty options between commas are passed over",
         "/dev/sdc /x xfs ,_netdev,,nofail, 0 0\n",
         {"1 /dev/sdc /x xfs [_netdev|nofail]"}},
        {"a line of one word mounts nothing", "/dev/sdd\n/dev/sde /y xfs _netdev 0 0", {"2 /dev/sde /y xfs [_netdev]"}},
        {"carriage returns of a file edited elsewhere", "/dev/sdf /z xfs _netdev\r\n", {"1 /dev/sdf /z xfs [_netdev]"}},
        {"swap and a network file system are lines like any other",
         "/dev/mapper/vg-swap none swap sw 0 0\nserver:/export /nfs nfs rw 0 0\n",
         {"1 /dev/mapper/vg-swap none swap [sw]", "2 server:/export /nfs nfs [rw]"}},
        {"no text", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> entries;
        for (const KxFstabEntry& e : kxplatform::parseFstab(row.text)) entries.push_back(shown(e));
        EXPECT_EQ(entries, row.entries);
    }
}

TEST(KxHostConfig, InitiatorNames) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    } rows[] = {
        {"Debian's file, its comments first",
         "## DO NOT EDIT OR REMOVE THIS FILE!\n## If you remove this file, the iSCSI daemon will not start.\n"
         "## The InitiatorName must be unique\nInitiatorName=iqn.1993-08.org.debian:01:8f9330d9d764\n",
         {"iqn.1993-08.org.debian:01:8f9330d9d764"}},
        {"Red Hat's file, and an alias, which is no name",
         "InitiatorName=iqn.1994-05.com.redhat:5c1b2d3e4f5a\nInitiatorAlias=db01\n",
         {"iqn.1994-05.com.redhat:5c1b2d3e4f5a"}},
        {"blanks around the value and the equals sign",
         "  InitiatorName = iqn.2026-12.com.example:h1 \t\n",
         {"iqn.2026-12.com.example:h1"}},
        {"a name commented out after blanks, and one with the comment after it",
         "  #InitiatorName=iqn.2026-12.com.example:old\nInitiatorName=iqn.2026-12.com.example:new # set by hand\n",
         {"iqn.2026-12.com.example:new # set by hand"}},
        {"two names: both kept, in order (iscsid takes the first)",
         "InitiatorName=iqn.2026-12.com.example:a\nInitiatorName=iqn.2026-12.com.example:b\n",
         {"iqn.2026-12.com.example:a", "iqn.2026-12.com.example:b"}},
        {"a key without a value, or without an equals sign, sets nothing",
         "InitiatorName=\nInitiatorName   \nInitiatorName=  \n",
         {}},
        {"Debian's file before its first start asks for a name to be made", "GenerateName=yes\n", {}},
        {"a value that is no iSCSI name is still what iscsid reads", "InitiatorName=myhost\n", {"myhost"}},
        {"no text", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxplatform::parseInitiatorNames(row.text), row.names);
    }
}

// The reads below a root: a missing file is ENOENT, a directory in its place no file (EINVAL),
// and systemd runs only where its run directory is a directory.
TEST(KxHostConfig, ReadBelowARoot) {
    TempDir dir;
    const std::string root = dir.path().string() + "/";
    std::vector<KxFstabEntry> entries;
    std::vector<std::string> names;
    EXPECT_EQ(kxplatform::fstabAt(root, entries), ENOENT);
    EXPECT_EQ(kxplatform::initiatorNamesAt(root, names), ENOENT);
    EXPECT_FALSE(kxplatform::systemdRunsAt(root));

    dir.write("etc/fstab", "UUID=a /srv/vol1 xfs _netdev 0 0\n");
    dir.write("etc/iscsi/initiatorname.iscsi", "InitiatorName=iqn.2026-12.com.example:h1\n");
    dir.write("run/systemd/system/.keep", "");
    EXPECT_EQ(kxplatform::fstabAt(root, entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mountPoint, "/srv/vol1");
    EXPECT_EQ(kxplatform::initiatorNamesAt(root, names), 0);
    EXPECT_EQ(names, std::vector<std::string>({"iqn.2026-12.com.example:h1"}));
    EXPECT_TRUE(kxplatform::systemdRunsAt(root));

    TempDir other;
    other.write("etc/iscsi/initiatorname.iscsi/x", "");
    other.write("run/systemd/system", "a file, not the directory");
    EXPECT_EQ(kxplatform::initiatorNamesAt(other.path().string(), names), EINVAL);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(kxplatform::systemdRunsAt(other.path().string()));
}

}  // namespace
