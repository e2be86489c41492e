#include "FakeStorage.h"

#include <algorithm>
#include <cerrno>

#include "FakeHost.h"

namespace fakehost {

namespace {

void erase(std::vector<std::string>& names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

void insertSorted(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    std::sort(names.begin(), names.end());
}

// A write: recorded, failed when the test says so, else given its effects.
int Write(const std::string& what, const std::function<void(FakeStorage&)>& natural) {
    FakeStorage& s = Host::get().storage;
    s.writes.push_back(what);
    auto failing = s.failingWrites.find(what);
    if (failing != s.failingWrites.end()) return failing->second;
    if (natural) natural(s);
    auto extra = s.onWrite.find(what);
    if (extra != s.onWrite.end()) extra->second(s);
    return 0;
}

}  // namespace

KxIscsiSession& FakeStorage::addSession(int sid, const std::string& target, const std::string& address, int port,
                                        const std::string& host) {
    KxIscsiSession s;
    s.sid = sid;
    s.target = target;
    s.address = address;
    s.port = port;
    s.tpgt = 1;
    s.state = "LOGGED_IN";
    s.transport = "tcp";
    s.host = host;
    sessions.push_back(s);
    std::sort(sessions.begin(), sessions.end(),
              [](const KxIscsiSession& a, const KxIscsiSession& b) { return a.sid < b.sid; });
    return *session(sid);
}

KxIscsiSession* FakeStorage::session(int sid) {
    for (KxIscsiSession& s : sessions) {
        if (s.sid == sid) return &s;
    }
    return nullptr;
}

void FakeStorage::removeSession(int sid) {
    KxIscsiSession* s = session(sid);
    if (s == nullptr) return;
    for (const KxScsiLun& lun : s->luns) {
        if (!lun.disk.empty()) removeBlock(lun.disk);
    }
    sessions.erase(
        std::remove_if(sessions.begin(), sessions.end(), [sid](const KxIscsiSession& x) { return x.sid == sid; }),
        sessions.end());
}

void FakeStorage::addLun(int sid, const std::string& hctl, int type, const std::string& disk) {
    KxIscsiSession* s = session(sid);
    if (s == nullptr) return;
    KxScsiLun lun;
    lun.hctl = hctl;
    lun.type = type;
    lun.disk = disk;
    lun.state = "running";
    for (KxScsiLun& existing : s->luns) {
        if (existing.hctl == hctl) {
            existing = lun;
            lun.hctl.clear();
        }
    }
    if (!lun.hctl.empty()) s->luns.push_back(lun);
    std::sort(s->luns.begin(), s->luns.end(), [](const KxScsiLun& a, const KxScsiLun& b) { return a.hctl < b.hctl; });
    if (!disk.empty() && !blocks.count(disk)) addBlock(disk);
}

void FakeStorage::addDisk(int sid, const std::string& hctl, const std::string& disk, std::uint64_t sizeBytes) {
    addLun(sid, hctl, 0, disk);
    blocks[disk].sizeBytes = sizeBytes;
}

KxBlockDevice& FakeStorage::addBlock(const std::string& name, std::uint64_t sizeBytes) {
    KxBlockDevice& b = blocks[name];
    b.name = name;
    b.dev = (name.compare(0, 3, "dm-") == 0 ? "253:" : "8:") + std::to_string(m_nextMinor++);
    b.sizeBytes = sizeBytes;
    b.devNode = true;
    b.udevDone = true;
    return b;
}

void FakeStorage::addPartition(const std::string& disk, const std::string& partition) {
    KxBlockDevice& p = addBlock(partition, 1 << 20);
    p.partition = true;
    p.wholeDisk = disk;
    insertSorted(blocks[disk].partitions, partition);
}

void FakeStorage::addMap(const std::string& name, const std::string& dmName, const std::string& uuid,
                         const std::vector<std::string>& slaves) {
    KxBlockDevice& m = addBlock(name);
    m.dmName = dmName;
    m.dmUuid = uuid;
    m.mapperNode = true;
    m.slaves = slaves;
    std::sort(m.slaves.begin(), m.slaves.end());
    for (const std::string& slave : slaves) insertSorted(blocks[slave].holders, name);
}

void FakeStorage::mount(const std::string& device, const std::string& mountPoint) {
    KxMount m;
    m.dev = blocks[device].dev;
    m.source = "/dev/" + device;
    m.mountPoint = mountPoint;
    mounts.push_back(m);
}

void FakeStorage::removeBlock(const std::string& name) {
    auto it = blocks.find(name);
    if (it == blocks.end()) return;
    const KxBlockDevice gone = it->second;
    blocks.erase(it);
    for (const std::string& partition : gone.partitions) removeBlock(partition);
    for (auto& [other, block] : blocks) {
        (void)other;
        erase(block.holders, name);
        erase(block.slaves, name);
        erase(block.partitions, name);
    }
    for (KxIscsiSession& s : sessions) {
        for (KxScsiLun& lun : s.luns) {
            if (lun.disk == name) lun.disk.clear();
        }
    }
}

SP<KxDevice> FakeStorage::deviceNode(const std::string& device, bool parent) const {
    const std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device;
    auto it = blocks.find(name);
    if (it == blocks.end()) return SP<KxDevice>();
    auto leaf = [](const std::string& kernelName) {
        return SP<KxDevice>(std::make_shared<KxDevice>("/dev/" + kernelName, std::list<SP<KxDevice>>()));
    };
    if (parent) return leaf(it->second.partition ? it->second.wholeDisk : name);
    // The bottom: down the slaves (a partition of a stacked device through its device).
    std::vector<std::string> bottom;
    std::function<void(const std::string&, int)> down = [&](const std::string& at, int depth) {
        auto b = blocks.find(at);
        if (b == blocks.end() || depth > 16) return;
        std::vector<std::string> below = b->second.slaves;
        if (b->second.partition) {
            auto whole = blocks.find(b->second.wholeDisk);
            if (whole != blocks.end() && whole->second.slaves.empty()) {
                if (depth > 0) insertSorted(bottom, b->second.wholeDisk);
                return;
            }
            below = {b->second.wholeDisk};
        }
        if (below.empty()) {
            if (depth > 0) insertSorted(bottom, at);
            return;
        }
        for (const std::string& next : below) down(next, depth + 1);
    };
    down(name, 0);
    std::list<SP<KxDevice>> children;
    for (const std::string& disk : bottom) children.push_back(leaf(disk));
    return SP<KxDevice>(std::make_shared<KxDevice>("/dev/" + name, std::move(children)));
}

}  // namespace fakehost

using fakehost::FakeStorage;
using fakehost::Host;

std::vector<KxIscsiSession> KxStorageTree::iscsiSessions() {
    return Host::get().storage.sessions;
}

bool KxStorageTree::blockDevice(const std::string& name, KxBlockDevice& device) {
    const FakeStorage& s = Host::get().storage;
    auto it = s.blocks.find(name);
    device = it == s.blocks.end() ? KxBlockDevice() : it->second;
    return it != s.blocks.end();
}

std::vector<KxMount> KxStorageTree::mounts() {
    return Host::get().storage.mounts;
}

std::vector<KxSwap> KxStorageTree::swaps() {
    return Host::get().storage.swaps;
}

int KxStorageTree::openExclusive(const std::string& name) {
    const FakeStorage& s = Host::get().storage;
    if (!s.blocks.count(name)) return ENOENT;
    return s.busy.count(name) ? EBUSY : 0;
}

bool KxStorageTree::devNodeExists(const std::string& name) {
    const FakeStorage& s = Host::get().storage;
    if (s.staleNodes.count(name)) return true;
    for (const auto& [kernelName, block] : s.blocks) {
        if (kernelName == name && block.devNode) return true;
        if (block.mapperNode && !block.dmName.empty() && name == "mapper/" + block.dmName) return true;
    }
    return false;
}

bool KxStorageTree::scsiHostExists(const std::string& host) {
    const FakeStorage& s = Host::get().storage;
    if (s.staleHosts.count(host)) return true;
    for (const KxIscsiSession& session : s.sessions) {
        if (session.host == host) return true;
    }
    return false;
}

bool KxStorageTree::processRunning(const std::string& comm) {
    return Host::get().storage.processes.count(comm) != 0;
}

int KxStorageTree::rescanHost(const std::string& host) {
    return fakehost::Write("rescan " + host, nullptr);
}

int KxStorageTree::deleteScsiDevice(const std::string& hctl) {
    return fakehost::Write("delete " + hctl, [hctl](FakeStorage& s) {
        for (KxIscsiSession& session : s.sessions) {
            for (auto lun = session.luns.begin(); lun != session.luns.end(); ++lun) {
                if (lun->hctl != hctl) continue;
                const std::string disk = lun->disk;
                session.luns.erase(lun);
                if (!disk.empty()) s.removeBlock(disk);
                return;
            }
        }
    });
}

int KxStorageTree::flushBuffers(const std::string& name) {
    return fakehost::Write("flush " + name, nullptr);
}

KxStorageEvents::KxStorageEvents() {
    m_uevents = m_inotify = -1;  // the double listens to nothing real
    ++Host::get().storage.listeners;
}

KxStorageEvents::~KxStorageEvents() {
    --Host::get().storage.listeners;
}

bool KxStorageEvents::wait(int milliseconds) {
    FakeStorage& s = Host::get().storage;
    s.waits.push_back(milliseconds);
    if (s.changes.empty()) {
        s.clock += milliseconds > 0 ? milliseconds : 0;
        return false;
    }
    auto change = std::move(s.changes.front());
    s.changes.pop_front();
    change(s);
    s.clock += 1;
    return true;
}

std::int64_t KxStorageEvents::now() {
    return Host::get().storage.clock;
}
