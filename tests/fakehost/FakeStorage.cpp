#include "FakeStorage.h"

#include <algorithm>
#include <cerrno>

#include "FakeHost.h"
#include "KxPlatformCore.h"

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
    // The host's walk over this model.
    const std::vector<std::string> bottom = kxplatform::bottomDisks(
        name,
        [this](const std::string& at) {
            auto b = blocks.find(at);
            return b == blocks.end() ? std::vector<std::string>() : b->second.slaves;
        },
        [this](const std::string& at) {
            auto b = blocks.find(at);
            if (b == blocks.end() || !b->second.partition) return at;
            return blocks.count(b->second.wholeDisk) ? b->second.wholeDisk : std::string();
        });
    std::list<SP<KxDevice>> children;
    for (const std::string& disk : bottom) children.push_back(leaf(disk));
    return SP<KxDevice>(std::make_shared<KxDevice>("/dev/" + name, std::move(children)));
}

}  // namespace fakehost

using fakehost::FakeStorage;
using fakehost::Host;

// The host's rule over the double's getDevice and getParentDevice, which answer from a node the
// test gave (Host::devices) or from the model: a device's bottom disks, or its whole disk when it
// is built on nothing.
std::vector<std::string> KxDeviceTree::getDisksUnder(const char* device, CWuError* error) {
    std::vector<std::string> disks;
    if (device == nullptr || *device == '\0') return disks;
    const std::string path = std::string(device).compare(0, 5, "/dev/") == 0 ? device : "/dev/" + std::string(device);
    const SP<KxDevice> node = KxDeviceTree::getDevice(path.c_str(), error);
    if (node.isNull()) return disks;
    for (const SP<KxDevice>& child : node->getChildren()) disks.push_back(child->getName());
    if (disks.empty()) {
        const SP<KxDevice> parent = KxDeviceTree::getParentDevice(path.c_str(), error);
        if (!parent.isNull()) disks.push_back(parent->getName());
    }
    for (std::string& disk : disks) {
        if (disk.compare(0, 5, "/dev/") == 0) disk.erase(0, 5);
    }
    return disks;
}

std::vector<KxIscsiSession> KxStorageTree::iscsiSessions() {
    return Host::get().storage.sessions;
}

std::vector<KxIscsiSession> KxStorageTree::iscsiSessionsOf(const std::string& target, bool) {
    std::vector<KxIscsiSession> sessions;
    for (const KxIscsiSession& session : KxStorageTree::iscsiSessions()) {
        if (session.target == target) sessions.push_back(session);
    }
    return sessions;
}

bool KxStorageTree::diskSession(const std::string& name, KxIscsiSession& session) {
    for (const KxIscsiSession& s : Host::get().storage.sessions) {
        for (const KxScsiLun& lun : s.luns) {
            if (!lun.disk.empty() && lun.disk == name) {
                session = s;
                return true;
            }
        }
    }
    session = KxIscsiSession();
    return false;
}

// The double gives the whole record whatever is asked for.
bool KxStorageTree::blockDevice(const std::string& name, KxBlockDevice& device, unsigned /*fields*/) {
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

std::vector<KxSystemMount> KxStorageTree::systemMounts() {
    const FakeStorage& s = Host::get().storage;
    return kxplatform::systemMountsWith(s.rootStandIn.empty() ? nullptr : s.rootStandIn.c_str());
}

int KxStorageTree::openExclusive(const std::string& name) {
    const FakeStorage& s = Host::get().storage;
    if (!s.blocks.count(name)) return ENOENT;
    return s.busy.count(name) ? EBUSY : 0;
}

std::vector<KxOpener> KxStorageTree::openers(const std::vector<std::string>& devs) {
    std::vector<KxOpener> found;
    for (const KxOpener& o : Host::get().storage.openers) {
        if (std::find(devs.begin(), devs.end(), o.dev) != devs.end()) found.push_back(o);
    }
    return found;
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

std::vector<std::pair<std::string, std::string>> KxStorageTree::blockWwids() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [name, block] : Host::get().storage.blocks) {
        if (!block.wwid.empty()) found.emplace_back(name, block.wwid);
    }
    return found;
}

bool KxStorageTree::udevQueueEmpty() {
    return Host::get().storage.udevBusy.empty();
}

bool KxStorageTree::firmwareBootTables() {
    return Host::get().storage.firmwareTables;
}

std::vector<std::string> KxStorageTree::multipathWwids() {
    return Host::get().storage.multipathWwids;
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

bool KxStorageTree::sessionRecoveryTimeout(int sid, int& seconds) {
    const FakeStorage& s = Host::get().storage;
    const auto it = s.recoveryTimeouts.find(sid);
    if (it == s.recoveryTimeouts.end() || Host::get().storage.session(sid) == nullptr) return false;
    seconds = it->second;
    return true;
}

int KxStorageTree::setSessionRecoveryTimeout(int sid, int seconds) {
    return fakehost::Write("recovery_tmo session" + std::to_string(sid) + " " + std::to_string(seconds),
                           [sid, seconds](FakeStorage& s) { s.recoveryTimeouts[sid] = seconds; });
}

KxStorageEvents::KxStorageEvents() {
    m_uevents = m_inotify = -1;  // the double listens to nothing real
    (void)m_ledger;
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

bool KxStorageEvents::udevDone(const std::string& name) {
    FakeStorage& s = Host::get().storage;
    s.udevAsked.push_back(name);
    return s.udevBusy.count(name) == 0;
}

std::int64_t KxStorageEvents::now() {
    return Host::get().storage.clock;
}
