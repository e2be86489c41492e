// Lays out a sysfs tree of many iSCSI sessions, as the kernel lays them out for iscsi_tcp, for the
// whole-command benchmark: bound over /sys in a private mount namespace, it is the host that
// `kxiscsi target` and `status` read, beside the session report and node records of
// kxbench_report for the same sessions (ReportGen.h).
//
//   kxbench_sysfs DIR TARGETS PORTALS    makes DIR/sys (DIR must exist, best on a tmpfs)
//
// Session s (1-based) is target (s-1)/PORTALS through portal (s-1)%PORTALS, on SCSI host s+1,
// with LUN 0 a controller without a disk and LUN 1 the disk DiskName(s-1), numbered as sd numbers
// its disks. Per session:
//
//   devices/platform/hostH/scsi_host/hostH/{proc_name,scan}
//   devices/platform/hostH/sessionS/iscsi_session/sessionS/{targetname,state,tpgt,device}
//   devices/platform/hostH/sessionS/connectionS:0/iscsi_connection/connectionS:0/
//       {persistent_address,persistent_port,address,port}
//   devices/platform/hostH/sessionS/targetH:0:0/H:0:0:L/{type,state,delete}
//   devices/platform/hostH/sessionS/targetH:0:0/H:0:0:1/block/sdX/{dev,size,device,holders/,slaves/}
//   class/{iscsi_session,iscsi_connection,scsi_host,block}/..., block/sdX, dev/block/MAJ:MIN and
//   bus/scsi/devices/H:0:0:L, the links into the above.
//
// On a tmpfs every file with content takes a page: the attributes that hold the same text in
// every session (state, tpgt, port, type, size, ...) are hard links of one file each, so 100,000
// sessions take about 0.5 GB of pages instead of about 5 (the kernel's inodes and dentries come
// on top: mount the tmpfs with nr_inodes=0). A reader cannot tell a link from a file of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ReportGen.h"

namespace {

std::string g_root;  // DIR/sys

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "kxbench_sysfs: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void Dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + path);
}

// Every directory of `path` below the root, `path` included.
void Dirs(const std::string& path) {
    for (size_t at = g_root.size() + 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') Dir(path.substr(0, at));
    }
}

void File(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + path);
    if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Fail("write " + path);
    }
    ::close(fd);
}

void Link(const std::string& target, const std::string& at) {
    if (::symlink(target.c_str(), at.c_str()) != 0) Fail("symlink " + at);
}

// One file per text, made once beside the tree, and hard-linked wherever the text is an attribute.
class SameText {
public:
    explicit SameText(std::string dir) : m_dir(std::move(dir)) { Dir(m_dir); }
    void Put(const std::string& path, const std::string& text) {
        auto it = m_files.find(text);
        if (it == m_files.end()) {
            const std::string original = m_dir + "/" + std::to_string(m_files.size());
            File(original, text);
            it = m_files.emplace(text, original).first;
        }
        if (::link(it->second.c_str(), path.c_str()) != 0) Fail("link " + path);
    }

private:
    std::string m_dir;
    std::map<std::string, std::string> m_files;
};

// sd's device number of its disk `index`: majors 8, 65-71, 128-135 by bits 4-7 of the index, the
// rest of the index in the minor, 16 minors per disk.
std::string DiskNumber(size_t index) {
    const size_t group = (index & 0xf0) >> 4;
    const size_t major = group == 0 ? 8 : group < 8 ? 64 + group : 128 + group - 8;
    const size_t minor = ((index & 0xf) << 4) | (index & 0xfff00);
    return std::to_string(major) + ":" + std::to_string(minor);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kxbench_sysfs DIR TARGETS PORTALS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t targets = std::strtoull(argv[2], nullptr, 10);
    const size_t portals = std::strtoull(argv[3], nullptr, 10);
    if (targets == 0 || portals == 0) return 2;
    g_root = dir + "/sys";
    Dir(g_root);
    SameText same(dir + "/same-text");
    for (const char* d : {"class", "class/iscsi_session", "class/iscsi_connection", "class/scsi_host", "class/block",
                          "class/iscsi_host", "block", "dev", "dev/block", "bus", "bus/scsi", "bus/scsi/devices",
                          "devices", "devices/platform", "devices/virtual", "devices/virtual/block"}) {
        Dir(g_root + "/" + d);
    }

    const std::string& s = g_root;
    for (size_t target = 0; target < targets; ++target) {
        const std::string targetName = reportgen::TargetName(target) + "\n";
        for (size_t portal = 0; portal < portals; ++portal) {
            const size_t sid = target * portals + portal + 1;
            const std::string sn = std::to_string(sid);
            const std::string h = std::to_string(sid + 1);
            const std::string host = "host" + h;
            const std::string hostDir = "devices/platform/" + host;
            const std::string session = "session" + sn;
            const std::string sessionDir = hostDir + "/" + session;

            Dirs(s + "/" + hostDir + "/scsi_host/" + host);
            same.Put(s + "/" + hostDir + "/scsi_host/" + host + "/proc_name", "iscsi_tcp\n");
            same.Put(s + "/" + hostDir + "/scsi_host/" + host + "/scan", "");
            Link("../../" + hostDir + "/scsi_host/" + host, s + "/class/scsi_host/" + host);
            Dirs(s + "/" + hostDir + "/iscsi_host/" + host);
            Link("../../" + hostDir + "/iscsi_host/" + host, s + "/class/iscsi_host/" + host);

            const std::string sessionAttrs = sessionDir + "/iscsi_session/" + session;
            Dirs(s + "/" + sessionAttrs);
            same.Put(s + "/" + sessionAttrs + "/targetname", targetName);
            same.Put(s + "/" + sessionAttrs + "/state", "LOGGED_IN\n");
            same.Put(s + "/" + sessionAttrs + "/tpgt", "1\n");
            Link("../../../" + session, s + "/" + sessionAttrs + "/device");
            Link("../../" + sessionAttrs, s + "/class/iscsi_session/" + session);

            const std::string connection = "connection" + sn + ":0";
            const std::string connectionAttrs = sessionDir + "/" + connection + "/iscsi_connection/" + connection;
            const std::string address = reportgen::PortalAddress(target, portal, portals) + "\n";
            Dirs(s + "/" + connectionAttrs);
            same.Put(s + "/" + connectionAttrs + "/persistent_address", address);
            same.Put(s + "/" + connectionAttrs + "/persistent_port", "3260\n");
            same.Put(s + "/" + connectionAttrs + "/address", address);
            same.Put(s + "/" + connectionAttrs + "/port", "3260\n");
            Link("../../" + connectionAttrs, s + "/class/iscsi_connection/" + connection);

            const std::string scsiTarget = sessionDir + "/target" + h + ":0:0";
            for (int lun = 0; lun <= 1; ++lun) {
                const std::string hctl = h + ":0:0:" + std::to_string(lun);
                const std::string lunDir = scsiTarget + "/" + hctl;
                Dirs(s + "/" + lunDir);
                same.Put(s + "/" + lunDir + "/type", lun == 0 ? "12\n" : "0\n");
                same.Put(s + "/" + lunDir + "/state", "running\n");
                same.Put(s + "/" + lunDir + "/delete", "");
                Link("../../../" + lunDir, s + "/bus/scsi/devices/" + hctl);
                if (lun == 0) continue;
                const std::string disk = reportgen::DiskName(sid - 1);
                const std::string number = DiskNumber(sid - 1);
                const std::string blockDir = lunDir + "/block/" + disk;
                Dirs(s + "/" + blockDir + "/holders");
                Dir(s + "/" + blockDir + "/slaves");
                File(s + "/" + blockDir + "/dev", number + "\n");
                same.Put(s + "/" + blockDir + "/size", "2097152\n");
                Link("../../../" + hctl, s + "/" + blockDir + "/device");
                Link("../../" + blockDir, s + "/class/block/" + disk);
                Link("../" + blockDir, s + "/block/" + disk);
                Link("../../" + blockDir, s + "/dev/block/" + number);
            }
        }
    }
    return 0;
}
