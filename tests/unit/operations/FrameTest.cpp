// The factory, the class tree and the operation frame: tags, null checks and their order, the OS
// gate, the logging value, and the scopes on every path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxISCSIRedHat5.h>

#include "FakeHost.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;
using plugintest::ExpectLoggingOnlyOn;
using plugintest::FramedScopes;
using plugintest::kLogging;
using plugintest::Line;
using plugintest::Lines;

const char* const kPortal = "192.0.2.10";
const char* const kIqn = "iqn.2026-12.test:vol1";

// A family-B session report with one target and one disk, as current iscsiadm prints it.
const char* const kReport =
    "Target: iqn.2026-12.test:vol1 (non-flash)\n"
    "\tCurrent Portal: 192.0.2.10:3260,1\n"
    "\tPersistent Portal: 192.0.2.10:3260,1\n"
    "\t\tHost Number: 2\tState: running\n"
    "\t\tAttached scsi disk sdb\t\tState: running\n";

// The factory only ever makes a KxISCSILinuxRedhat, and the host deletes it as one (the classes
// have no virtual destructor, by contract).
void Release(KxISCSI* instance) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete static_cast<KxISCSILinuxRedhat*>(instance);
#pragma GCC diagnostic pop
}

using FrameTest = plugintest::ObjectTest;

TEST(Factory, AcceptsRedHatFromRelease5On) {
    struct Row {
        const char* name;
        int type;
        int version;
        bool created;
    } rows[] = {
        {"Red Hat 5", 1, 5, true},          {"Red Hat 9", 1, 9, true},
        {"Red Hat 4", 1, 4, false},         {"Red Hat, version unknown", 1, 0, false},
        {"negative version", 1, -5, false}, {"other Linux 7", 2, 7, false},
        {"unknown system", 0, 9, false},    {"negative type", -1, 7, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.osType = row.type;
        h.osVersion = row.version;
        KxISCSI* instance = GetInstance();
        EXPECT_EQ(instance != nullptr, row.created);
        if (instance != nullptr) {
            EXPECT_NE(dynamic_cast<KxISCSILinuxRedhat*>(instance), nullptr);
        }
        EXPECT_EQ(h.detectCalls, 1);
        ASSERT_EQ(h.log.size(), 1u);
        EXPECT_EQ(h.log[0].tag, "KxISCSI::GetInstance");
        EXPECT_TRUE(h.log[0].levelLess);
        EXPECT_FALSE(h.log[0].hasLogging);
        EXPECT_EQ(h.log[0].text,
                  row.created ? "Creating a Linux - RedHat Instance..." : "Currently not supported for this OS.");
        // A log context and no focus scope.
        EXPECT_EQ(h.scopes, (std::vector<std::string>{"log+", "log-"}));
        Release(instance);
    }
}

TEST(Factory, EveryCallMakesANewObject) {
    Host::reset();
    KxISCSI* first = GetInstance();
    KxISCSI* second = GetInstance();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(Host::get().detectCalls, 2);
    Release(first);
    Release(second);
}

// A host compiled against this header calls the operations by their slot in the virtual table, so
// the slots are part of the contract. Under the Itanium C++ ABI a pointer to a virtual member
// holds 1 + the slot's byte offset in the table; a non-virtual one holds the function's address.
template <class Pmf>
std::intptr_t RawPointer(Pmf pmf) {
    static_assert(sizeof(Pmf) == 2 * sizeof(std::intptr_t), "Itanium member-function pointer");
    std::intptr_t raw[2];
    std::memcpy(raw, &pmf, sizeof raw);
    return raw[0];
}

template <class Pmf>
long Slot(Pmf pmf) {
    const std::intptr_t raw = RawPointer(pmf);
    return (raw & 1) ? static_cast<long>((raw - 1) / static_cast<std::intptr_t>(sizeof(void*))) : -1;
}

TEST(ClassTree, VirtualTableHoldsTheNineOperationsInOrder) {
    struct Row {
        const char* name;
        long slot;
        long expected;
    } rows[] = {
        {"GetTargetIPAndIQNForDevice", Slot(&KxISCSI::GetTargetIPAndIQNForDevice), 0},
        {"RefreshiSCSITargetPortal", Slot(&KxISCSI::RefreshiSCSITargetPortal), 1},
        {"AddiSCSITargetPortal", Slot(&KxISCSI::AddiSCSITargetPortal), 2},
        {"LogOnToiSCSITarget", Slot(&KxISCSI::LogOnToiSCSITarget), 3},
        {"LogOffFromiSCSITarget", Slot(&KxISCSI::LogOffFromiSCSITarget), 4},
        {"GetPhysicalDeviceForTargetIQN", Slot(&KxISCSI::GetPhysicalDeviceForTargetIQN), 5},
        {"GetPhysicalDevicesForTargetIQN", Slot(&KxISCSI::GetPhysicalDevicesForTargetIQN), 6},
        {"SetLogging", Slot(&KxISCSI::SetLogging), 7},
        {"LogOnToiSCSITargetUsingCHAP", Slot(&KxISCSI::LogOnToiSCSITargetUsingCHAP), 8},
        {"the concrete class keeps the slots", Slot(&KxISCSILinuxRedhat::LogOnToiSCSITargetUsingCHAP), 8},
        {"DeleteiSCSIIQNFromiSCSIAdmDb is not virtual", Slot(&KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb), -1},
        {"GetRegStr is not virtual", Slot(&KxISCSICommonUtils::GetRegStr), -1},
        {"ParseDellMPIOOutput is not virtual", Slot(&KxISCSIUnix::ParseDellMPIOOutput), -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.slot, row.expected);
    }
    // A virtual destructor would add slots of its own.
    static_assert(!std::has_virtual_destructor_v<KxISCSI>);
    static_assert(!std::has_virtual_destructor_v<KxISCSICommonUtils>);
    static_assert(!std::has_virtual_destructor_v<KxISCSIUnix>);
    static_assert(!std::has_virtual_destructor_v<KxISCSILinuxRedhat>);
    static_assert(std::is_abstract_v<KxISCSIUnix> && !std::is_abstract_v<KxISCSILinuxRedhat>);
    static_assert(sizeof(KxISCSILinuxRedhat) == sizeof(void*) + sizeof(unsigned long long));
}

// Each operation called through the interface with valid arguments on an unsupported system:
// the call the host makes, its tag, and whether it has the OS gate.
struct Operation {
    const char* tag;
    std::function<int(KxISCSILinuxRedhat&)> call;
};

std::vector<Operation> GatedOperations() {
    return {
        {"KxISCSILinux::GetTargetIPAndIQNForDevice",
         [](KxISCSILinuxRedhat& o) {
             char portal[32];
             char iqn[64];
             unsigned long pc = sizeof portal;
             unsigned long ic = sizeof iqn;
             return static_cast<KxISCSI&>(o).GetTargetIPAndIQNForDevice("/dev/sdb", portal, pc, iqn, ic);
         }},
        {"KxISCSILinux::RefreshiSCSITargetPortal",
         [](KxISCSILinuxRedhat& o) { return static_cast<KxISCSI&>(o).RefreshiSCSITargetPortal(kPortal); }},
        {"KxISCSILinux::LogOnToiSCSITarget",
         [](KxISCSILinuxRedhat& o) { return static_cast<KxISCSI&>(o).LogOnToiSCSITarget(kPortal, kIqn); }},
        {"KxISCSILinux::LogOffFromiSCSITarget",
         [](KxISCSILinuxRedhat& o) { return static_cast<KxISCSI&>(o).LogOffFromiSCSITarget(kPortal, kIqn); }},
        {"KxISCSILinux::GetPhysicalDevicesForTargetIQN",
         [](KxISCSILinuxRedhat& o) {
             std::list<std::string> devices;
             return static_cast<KxISCSI&>(o).GetPhysicalDevicesForTargetIQN(kIqn, devices);
         }},
        {"KxISCSILinux::LogOnToiSCSITargetUsingCHAP",
         [](KxISCSILinuxRedhat& o) {
             return static_cast<KxISCSI&>(o).LogOnToiSCSITargetUsingCHAP(kPortal, kIqn, "user", "secret");
         }},
        {"KxISCSILinux::DeleteiSCSIIQNFromiSCSIAdmDb",
         [](KxISCSILinuxRedhat& o) { return o.DeleteiSCSIIQNFromiSCSIAdmDb(kPortal, kIqn); }},
    };
}

TEST_F(FrameTest, OsGateRefusesBeforeAnyWorkerRuns) {
    for (const auto& op : GatedOperations()) {
        SCOPED_TRACE(op.tag);
        Host& h = Host::reset();
        h.osType = 1;
        h.osVersion = 4;
        EXPECT_EQ(op.call(object), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{op.tag, -1, "Currently not supported for this OS."}}));
        ExpectLoggingOnlyOn({op.tag});
        EXPECT_EQ(h.detectCalls, 1);
        EXPECT_TRUE(h.accessCalls.empty());
        EXPECT_TRUE(h.runs.empty());
        EXPECT_TRUE(h.treeCalls.empty());
        EXPECT_EQ(h.scopes, FramedScopes());
    }
}

TEST_F(FrameTest, OsGateAsksTheHostOnEveryCall) {
    struct Row {
        const char* name;
        int type;
        int version;
        bool passes;
    } rows[] = {
        {"Red Hat 5", 1, 5, true},          {"Red Hat 8", 1, 8, true},      {"Red Hat 4", 1, 4, false},
        {"negative version", 1, -1, false}, {"other Linux 7", 2, 7, false}, {"unknown", 0, 6, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.osType = row.type;
        h.osVersion = row.version;
        h.expectRun("/sbin/iscsiadm -m discovery -t sendtargets -p 192.0.2.10", 0);
        EXPECT_EQ(object.RefreshiSCSITargetPortal(kPortal), row.passes ? 1 : 0);
        EXPECT_EQ(h.runs.size(), row.passes ? 1u : 0u);
        EXPECT_EQ(h.logged("Currently not supported for this OS."), !row.passes);
        // Nothing is cached: a second call asks again.
        object.RefreshiSCSITargetPortal(kPortal);
        EXPECT_EQ(h.detectCalls, 2);
    }
}

TEST_F(FrameTest, NullArgumentsAreRefusedInArgumentOrderBeforeTheGate) {
    char portal[32];
    char iqn[64];
    unsigned long pc = sizeof portal;
    unsigned long ic = sizeof iqn;
    std::list<std::string> devices;
    KxISCSI& api = object;
    struct Row {
        const char* name;
        const char* tag;
        std::function<int()> call;
    } rows[] = {
        {"target: null device", "KxISCSILinux::GetTargetIPAndIQNForDevice",
         [&] { return api.GetTargetIPAndIQNForDevice(nullptr, nullptr, pc, nullptr, ic); }},
        {"target: null portal buffer", "KxISCSILinux::GetTargetIPAndIQNForDevice",
         [&] { return api.GetTargetIPAndIQNForDevice("/dev/sdb", nullptr, pc, iqn, ic); }},
        {"target: null IQN buffer", "KxISCSILinux::GetTargetIPAndIQNForDevice",
         [&] { return api.GetTargetIPAndIQNForDevice("/dev/sdb", portal, pc, nullptr, ic); }},
        {"discovery: null portal", "KxISCSILinux::RefreshiSCSITargetPortal",
         [&] { return api.RefreshiSCSITargetPortal(nullptr); }},
        {"logon: null portal", "KxISCSILinux::LogOnToiSCSITarget",
         [&] { return api.LogOnToiSCSITarget(nullptr, kIqn); }},
        {"logon: null IQN", "KxISCSILinux::LogOnToiSCSITarget",
         [&] { return api.LogOnToiSCSITarget(kPortal, nullptr); }},
        {"logon: both null, one line", "KxISCSILinux::LogOnToiSCSITarget",
         [&] { return api.LogOnToiSCSITarget(nullptr, nullptr); }},
        {"logoff: null portal", "KxISCSILinux::LogOffFromiSCSITarget",
         [&] { return api.LogOffFromiSCSITarget(nullptr, kIqn); }},
        {"logoff: null IQN", "KxISCSILinux::LogOffFromiSCSITarget",
         [&] { return api.LogOffFromiSCSITarget(kPortal, nullptr); }},
        {"device: null IQN", "KxISCSILinux::GetPhysicalDeviceForTargetIQN",
         [&] { return api.GetPhysicalDeviceForTargetIQN(nullptr, portal, pc); }},
        {"device: null buffer", "KxISCSILinux::GetPhysicalDeviceForTargetIQN",
         [&] { return api.GetPhysicalDeviceForTargetIQN(kIqn, nullptr, pc); }},
        {"devices: null IQN", "KxISCSILinux::GetPhysicalDevicesForTargetIQN",
         [&] { return api.GetPhysicalDevicesForTargetIQN(nullptr, devices); }},
        {"CHAP: null portal", "KxISCSILinux::LogOnToiSCSITargetUsingCHAP",
         [&] { return api.LogOnToiSCSITargetUsingCHAP(nullptr, kIqn, "u", "p"); }},
        {"CHAP: null IQN", "KxISCSILinux::LogOnToiSCSITargetUsingCHAP",
         [&] { return api.LogOnToiSCSITargetUsingCHAP(kPortal, nullptr, "u", "p"); }},
        {"CHAP: null user", "KxISCSILinux::LogOnToiSCSITargetUsingCHAP",
         [&] { return api.LogOnToiSCSITargetUsingCHAP(kPortal, kIqn, nullptr, "p"); }},
        {"CHAP: null password", "KxISCSILinux::LogOnToiSCSITargetUsingCHAP",
         [&] { return api.LogOnToiSCSITargetUsingCHAP(kPortal, kIqn, "u", nullptr); }},
        {"delete: null portal", "KxISCSILinux::DeleteiSCSIIQNFromiSCSIAdmDb",
         [&] { return object.DeleteiSCSIIQNFromiSCSIAdmDb(nullptr, kIqn); }},
        {"delete: null IQN", "KxISCSILinux::DeleteiSCSIIQNFromiSCSIAdmDb",
         [&] { return object.DeleteiSCSIIQNFromiSCSIAdmDb(kPortal, nullptr); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An unsupported system: the null check must answer first, without asking the host.
        Host& h = Host::reset();
        h.osType = 2;
        std::memset(portal, 'x', sizeof portal);
        std::memset(iqn, 'x', sizeof iqn);
        EXPECT_EQ(row.call(), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{row.tag, -1, "Invalid parameters."}}));
        ExpectLoggingOnlyOn({row.tag});
        EXPECT_EQ(h.detectCalls, 0);
        EXPECT_TRUE(h.accessCalls.empty());
        EXPECT_TRUE(h.runs.empty());
        EXPECT_TRUE(h.configCalls.empty());
        EXPECT_EQ(h.scopes, FramedScopes());
        EXPECT_EQ(portal[0], 'x');
        EXPECT_EQ(iqn[0], 'x');
        EXPECT_EQ(pc, sizeof portal);
        EXPECT_EQ(ic, sizeof iqn);
    }
}

TEST_F(FrameTest, WorkersLogWithoutTheLoggingValueInScopesOfTheirOwn) {
    Host& h = Host::get();
    h.expectRun("/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p 192.0.2.10 -l", 0);
    EXPECT_EQ(object.LogOnToiSCSITarget(kPortal, kIqn), 1);
    EXPECT_EQ(Lines(), (std::vector<Line>{{"LogOnToISCSITarget_RedHat5", 0,
                                           "Running [/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p "
                                           "192.0.2.10 -l]"}}));
    ExpectLoggingOnlyOn({});
    EXPECT_EQ(h.scopes, FramedScopes(FramedScopes()));
}

TEST_F(FrameTest, ScopesCloseInOrderWhenAnExceptionPassesThrough) {
    Host& h = Host::get();
    h.expectRunThrows("/sbin/iscsiadm -m discovery -t sendtargets -p 192.0.2.10");
    EXPECT_THROW(object.RefreshiSCSITargetPortal(kPortal), std::bad_alloc);
    EXPECT_EQ(h.scopes, FramedScopes(FramedScopes()));
}

TEST_F(FrameTest, AddiSCSITargetPortalIsRefusedWithOneLine) {
    for (const char* portal : {kPortal, static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(portal ? portal : "null portal");
        Host& h = Host::reset();
        EXPECT_EQ(static_cast<KxISCSI&>(object).AddiSCSITargetPortal(portal), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{"KxISCSI::AddiSCSITargetPortal", -1,
                                               "AddiSCSITargetPortal not supported for the platform. Please use "
                                               "RefreshiSCSITargetPortal directly"}}));
        ExpectLoggingOnlyOn({});
        EXPECT_EQ(h.scopes, (std::vector<std::string>{"log+", "log-"}));
        EXPECT_EQ(h.detectCalls, 0);
        EXPECT_TRUE(h.runs.empty());
    }
}

TEST(DefaultBodies, AnswerWithoutTouchingAnything) {
    // A minimal concrete class that keeps the base classes' defaults.
    struct Defaults : KxISCSIUnix {
        int GetTargetIPAndIQNForDevice(const char*, char*, unsigned long&, char*, unsigned long&) override { return 0; }
        int RefreshiSCSITargetPortal(const char*) override { return 0; }
        int LogOnToiSCSITarget(const char*, const char*) override { return 0; }
        int LogOffFromiSCSITarget(const char*, const char*) override { return 0; }
        int GetPhysicalDeviceForTargetIQN(const char*, char*, unsigned long&) override { return 0; }
    } defaults;
    Host& h = Host::reset();
    std::list<std::string> devices{"/dev/old"};
    KxISCSI& api = defaults;
    EXPECT_EQ(api.GetPhysicalDevicesForTargetIQN(kIqn, devices), 1);
    EXPECT_EQ(devices, (std::list<std::string>{"/dev/old"}));
    EXPECT_EQ(api.LogOnToiSCSITargetUsingCHAP(kPortal, kIqn, "u", "p"), 0);
    EXPECT_TRUE(h.log.empty());
    EXPECT_TRUE(h.scopes.empty());
    EXPECT_TRUE(h.runs.empty());
}

TEST_F(FrameTest, SetLoggingCopiesTheValueForLaterLines) {
    unsigned long long value = 7;
    object.SetLogging(value);
    value = 9;  // the reference is not kept
    Host::reset();
    object.RefreshiSCSITargetPortal(nullptr);
    ExpectLoggingOnlyOn({"KxISCSILinux::RefreshiSCSITargetPortal"}, 7);
}

// Part of the device-to-target operation that is the frame's: the format test, the clearing of
// the caller's buffers and the copy rules (every buffer-capacity case of the operation is here).
// The worker answers from the report above.
TEST_F(FrameTest, TargetOfADeviceChecksTheNameClearsTheBuffersAndCopiesWhatFits) {
    const std::string foundPortal = "192.0.2.10";
    const std::string foundIqn = kIqn;
    struct Row {
        const char* name;
        const char* device;
        bool supported;
        unsigned long portalCapacity;
        unsigned long iqnCapacity;
        int result;
        std::string portal;  // what the buffers hold afterwards; "x" stands for untouched
        std::string iqn;
        std::vector<Line> frameLines;
    } rows[] = {
        {"both fit", "/dev/sdb", true, foundPortal.size() + 1, foundIqn.size() + 1, 1, foundPortal, foundIqn, {}},
        {"plenty of room", "/dev/sdb", true, 32, 64, 1, foundPortal, foundIqn, {}},
        {"/dev/ not at the start still passes", "x/dev/sdb", true, 32, 64, 1, foundPortal, foundIqn, {}},
        {"portal capacity equal to its length", "/dev/sdb", true, foundPortal.size(), 64, 0, "", "", {}},
        {"IQN does not fit, the portal stays", "/dev/sdb", true, 32, foundIqn.size(), 0, foundPortal, "", {}},
        {"capacity zero: nothing written", "/dev/sdb", true, 0, 0, 0, "", "", {}},
        {"not a /dev/ name: untouched",
         "sdb",
         true,
         32,
         64,
         0,
         "x",
         "x",
         {{"KxISCSILinux::GetTargetIPAndIQNForDevice", -1, "Device name [sdb] not in expected format."}}},
        {"unsupported system: cleared",
         "/dev/sdb",
         false,
         32,
         64,
         0,
         "",
         "",
         {{"KxISCSILinux::GetTargetIPAndIQNForDevice", -1, "Currently not supported for this OS."}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.osType = row.supported ? 1 : 2;
        // The tree resolves the name to the disk that the report lists.
        h.devices[std::string(row.device)] = {{}, true, "/dev/sdb"};
        h.expectRun("/sbin/iscsiadm -m session -P3", 0, kReport);
        char portal[32];
        char iqn[64];
        std::memset(portal, 'x', sizeof portal);
        std::memset(iqn, 'x', sizeof iqn);
        unsigned long pc = row.portalCapacity;
        unsigned long ic = row.iqnCapacity;
        EXPECT_EQ(object.GetTargetIPAndIQNForDevice(row.device, portal, pc, iqn, ic), row.result);
        EXPECT_EQ(pc, row.portalCapacity);
        EXPECT_EQ(ic, row.iqnCapacity);
        auto expectBuffer = [](const char* buffer, unsigned long capacity, size_t size, const std::string& text) {
            if (text == "x") {
                EXPECT_EQ(std::string(buffer, size), std::string(size, 'x'));
                return;
            }
            // The text with its terminating zero, zero bytes up to the capacity, untouched after it.
            std::string expected = text;
            expected.resize(capacity, '\0');
            expected.resize(size, 'x');
            EXPECT_EQ(std::string(buffer, size), expected);
        };
        expectBuffer(portal, row.portalCapacity, sizeof portal, row.portal);
        expectBuffer(iqn, row.iqnCapacity, sizeof iqn, row.iqn);
        std::vector<Line> frameLines;
        for (const auto& line : Lines()) {
            if (line.tag == "KxISCSILinux::GetTargetIPAndIQNForDevice") frameLines.push_back(line);
        }
        EXPECT_EQ(frameLines, row.frameLines);
        // The worker's resolution logs with 0, not with the host's value.
        plugintest::ExpectLoggingValues(
            {{"KxISCSILinux::GetTargetIPAndIQNForDevice", kLogging}, {"GetPhysicalDeviceForMultipathDevice", 0}});
    }
}

TEST_F(FrameTest, DevicesOfATargetComeFromTheWorker) {
    Host& h = Host::get();
    h.expectRun("/sbin/iscsiadm -m session -P3", 0, kReport);
    std::list<std::string> devices{"/dev/old"};
    EXPECT_EQ(static_cast<KxISCSI&>(object).GetPhysicalDevicesForTargetIQN(kIqn, devices), 1);
    EXPECT_EQ(devices, (std::list<std::string>{"/dev/old", "/dev/sdb"}));

    h.expectRun("/sbin/iscsiadm -m session -P3", 0, kReport);
    EXPECT_EQ(object.GetPhysicalDevicesForTargetIQN("iqn.2026-12.test:VOL1", devices), 0);
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_TRUE(h.allRunsConsumed());
}

}  // namespace
