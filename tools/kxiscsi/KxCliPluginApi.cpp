// Every call of kxiscsi into the plug-in, and the one place where the plug-ins of 1.1 and older
// are told apart from the current one: a 1.2 function where the plug-in has it, else the 1.1
// function or the KxISCSI operation that does as much, else exit status 3 naming the function.
#include "KxCliPluginApi.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <utility>

#include "KxCliHost.h"
#include "kxiscsi/KxISCSI.h"
#include "kxplatform/EvDebugWatch.h"
#include "kxplatform/KxProcess.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

// Buffer sizes handed to the operations that fill caller buffers.
constexpr unsigned long kDeviceCapacity = 4096;
constexpr unsigned long kTargetFieldCapacity = 1024;

// The mangled name of KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(char const*, char const*)
// (check with c++filt). The member is not in the virtual table and this program does not link the
// plug-in, so the address can only come from dlsym, and only under its mangled name.
const char* const kDeleteNodeSymbol = "_ZN18KxISCSILinuxRedhat28DeleteiSCSIIQNFromiSCSIAdmDbEPKcS1_";

// Calls that member with the object as first argument (Itanium C++ ABI).
using DeleteNodeFn = int (*)(KxISCSILinuxRedhat*, const char*, const char*);

const char* const kErrorReturned = "Error returned by command is: ";

// The replacement timeout comes from the command line or, for want of it, the configuration.
const char* const kReplacementTimeoutOption = "--replacement-timeout (or the configuration's replacement_timeout)";

// A buffer the plug-in filled, read without trusting it to hold a terminating zero.
std::string fromBuffer(const char* buffer, std::size_t capacity) {
    return std::string(buffer, strnlen(buffer, capacity));
}

// A line without the blanks around it and the full stop that iscsiadm ends some lines with.
std::string trimmed(std::string_view text) {
    return std::string(kxtk::trimBack(kxtk::trimFront(text, " \t\n"), " \t\n."));
}

// The line of a kept-back logon line's tool text that says the session is there (else its first).
std::string firstAlreadyLine(const std::string& message) {
    const std::string text = message.substr(std::strlen(kErrorReturned));
    std::size_t start = 0;
    std::string first;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        if (first.empty()) first = line;
        if (line.find("already") != std::string::npos) return line;
        start = end + 1;
    }
    return first;
}

// iscsiadm's own words in a kept-back logon line: the line that says the session is there, without
// the "iscsiadm: " that each of its lines starts with.
std::string toolWords(const std::string& message) {
    std::string words = firstAlreadyLine(message);
    if (kxtk::startsWith(words, "iscsiadm: ")) words.erase(0, 10);
    return words;
}

// Watches the plug-in's log lines while one operation runs: the logon rule's "Error returned by
// command is: ..." line waits until the outcome is known, since for a target that was logged on
// already it is no failure. Every line it lets go is handed on to the FailureLines around it.
class OperationWatch final : public EvDebugWatch {
public:
    explicit OperationWatch(bool logToFile) : m_logToFile(logToFile) {}
    ~OperationWatch() override { release(); }  // writes what is still kept back

    bool seen(const EvDebugRecord& record) override {
        if (record.level != -1) return forward(record);
        if (kxtk::startsWith(record.message, kErrorReturned)) {
            m_kept.push_back(record);
            return false;
        }
        // Another failure line: the logon failed after all, and its first line goes out first.
        release();
        return forward(record);
    }

    // After the operation: a success turns a kept-back logon line into a note (written as it was
    // only to a log file); a failure writes it as it was.
    void finish(bool succeeded, std::vector<std::string>& notes) {
        if (succeeded) {
            for (const EvDebugRecord& record : m_kept) {
                notes.push_back("already logged on (iscsiadm: " + toolWords(record.message) + ")");
                if (m_logToFile && forward(record)) write(record);
            }
            m_kept.clear();
        }
        release();
    }

private:
    void release() {
        for (const EvDebugRecord& record : m_kept)
            if (forward(record)) write(record);
        m_kept.clear();
    }

    bool m_logToFile;
    std::vector<EvDebugRecord> m_kept;
};

// The options that only the 1.2 functions take, the first of them that `options` gives, by the
// flag that gives it; empty for none.
std::string optionOf12(const KxVolumeOptions& options) {
    if (options.ifaces != nullptr && *options.ifaces != nullptr) return "--iface";
    if (options.check) return "--check";
    if (options.startup != KxStartupDefault) return "--startup";
    if (options.chapUserIn != nullptr) return "--chap-user-in";
    if (options.discoveryChapUser != nullptr) return "--discovery-chap-user";
    if (options.prune) return "--prune";
    if (options.minPaths != 0) return "--min-paths";
    if (options.bootVolume) return "--boot-volume";
    if (options.replacementTimeout != 0) return kReplacementTimeoutOption;
    return std::string();
}

template <class Report>
Answer<Report> older(const OperationReport& r) {
    Answer<Report> answer;
    answer.served = Served::Older;
    answer.report.ok = r.ok;
    answer.report.error = r.error;
    answer.report.notes = r.notes;
    return answer;
}

}  // namespace

PluginApi::PluginApi(const LoadedPlugin& plugin, bool logToFile) : m_plugin(plugin), m_logToFile(logToFile) {}

template <class Fn>
Fn PluginApi::function(const char* symbol) const {
    return reinterpret_cast<Fn>(m_plugin.symbol(symbol));
}

KxVolumeOptions PluginApi::known(const KxVolumeOptions& given, KxCallRecord* record) const {
    KxVolumeOptions options = given;
    // A plug-in of 1.2 knows the members before the record, and refuses a call that sets a byte
    // past them.
    std::uint32_t size = offsetof(KxVolumeOptions, record);
    if (auto knows = function<KxVolumeOptionsSizeFn>(KXVOLUME_OPTIONS_SIZE_SYMBOL))
        size = std::min<std::uint32_t>(knows(), sizeof(KxVolumeOptions));
    options.size = size;
    options.record = size >= offsetof(KxVolumeOptions, record) + sizeof options.record ? record : nullptr;
    return options;
}

template <class Report, class Call>
Answer<Report> PluginApi::recorded(const KxVolumeOptions& given, Call call) const {
    Answer<Report> answer;
    KxCallRecord record;
    const KxVolumeOptions options = known(given, &record);
    // What only a 1.3 plug-in reads is refused by one that would not see it.
    const std::pair<bool, const char*> newer[] = {
        {given.prune && options.size < offsetof(KxVolumeOptions, prune) + sizeof given.prune, "--prune"},
        {given.minPaths != 0 && options.size < offsetof(KxVolumeOptions, minPaths) + sizeof given.minPaths,
         "--min-paths"},
        {given.bootVolume && options.size < offsetof(KxVolumeOptions, bootVolume) + sizeof given.bootVolume,
         "--boot-volume"},
        {given.replacementTimeout != 0 &&
             options.size < offsetof(KxVolumeOptions, replacementTimeout) + sizeof given.replacementTimeout,
         kReplacementTimeoutOption},
    };
    for (const auto& [refused, option] : newer) {
        if (!refused) continue;
        answer.served = Served::Missing;
        answer.report.error.message =
            "the plug-in " + m_plugin.path() + " is older than KXISCSI_1.3, which " + option + " needs";
        return answer;
    }
    answer.report = call(options);
    if (options.record != nullptr) answer.record = std::move(record);
    return answer;
}

template <class Report>
Answer<Report> PluginApi::missing(const char* name, const char* release, const std::string& neededBy) const {
    std::string why = "the plug-in " + m_plugin.path() + " has no " + name;
    if (!neededBy.empty()) why += ", which " + neededBy + " needs";
    if (std::string(release) == "1.1")
        why += " (the volume functions came with KXISCSI_1.1)";
    else
        why += std::string(" (it came with KXISCSI_") + release + ")";
    Answer<Report> answer;
    answer.served = Served::Missing;
    answer.report.error.message = why;
    return answer;
}

template <class Report>
std::optional<Answer<Report>> PluginApi::refusedWithout(const char* name, const KxVolumeOptions& options) const {
    const std::string option = optionOf12(options);
    if (option.empty()) return std::nullopt;
    return missing<Report>(name, "1.2", option);
}

template <class Operation>
OperationReport PluginApi::watched(std::string why, bool first, Operation operation) {
    const unsigned long long mark = KxProcess::runMark();
    OperationWatch watch(m_logToFile);
    const int result = operation();
    OperationReport report;
    report.ok = result == 1;
    watch.finish(report.ok, report.notes);
    if (report.ok) return report;
    report.error.message = std::move(why);
    // Only iscsiadm's statuses are in the table.
    const std::optional<KxRunRecord> run = KxProcess::failedRun(mark, "/sbin/iscsiadm", first);
    if (!run) return report;
    // What iscsiadm wrote sharpens the table's hint (the lock file it could not take).
    if (const std::optional<KxIscsiadmError> detail = explain(run->result, run->errorText)) {
        report.error.code = detail->code;
        report.error.name = detail->name;
        report.error.meaning = detail->meaning;
        report.error.hint = detail->hint;
    }
    return report;
}

Answer<KxDiscoverReport> PluginApi::discover(const std::string& portal, const KxVolumeOptions& options) {
    if (auto discover = function<KxDiscoverTargetsFn>(KXVOLUME_DISCOVER_SYMBOL))
        return recorded<KxDiscoverReport>(options,
                                          [&](const KxVolumeOptions& o) { return discover(portal.c_str(), o); });
    if (auto refused = refusedWithout<KxDiscoverReport>("KxDiscoverTargets", options)) return *refused;
    return older<KxDiscoverReport>(watched("discovery on portal " + portal + " failed", false, [&] {
        return m_plugin.instance()->RefreshiSCSITargetPortal(portal.c_str());
    }));
}

Answer<KxChangeReport> PluginApi::logOn(const std::string& portal, const std::string& iqn,
                                        const KxVolumeOptions& options) {
    if (auto logOn = function<KxLogOnTargetFn>(KXVOLUME_LOGON_SYMBOL))
        return recorded<KxChangeReport>(
            options, [&](const KxVolumeOptions& o) { return logOn(portal.c_str(), iqn.c_str(), o); });
    if (auto refused = refusedWithout<KxChangeReport>("KxLogOnTarget", options)) return *refused;
    return older<KxChangeReport>(
        watched("logon to target " + iqn + " through portal " + portal + " failed", false, [&] {
            KxISCSI* plugin = m_plugin.instance();
            return options.chapUser != nullptr
                       ? plugin->LogOnToiSCSITargetUsingCHAP(portal.c_str(), iqn.c_str(), options.chapUser,
                                                             options.chapPassword)
                       : plugin->LogOnToiSCSITarget(portal.c_str(), iqn.c_str());
        }));
}

Answer<KxChangeReport> PluginApi::logOff(const std::string& portal, const std::string& iqn,
                                         const KxVolumeOptions& options) {
    if (auto logOff = function<KxLogOffTargetFn>(KXVOLUME_LOGOFF_SYMBOL))
        return recorded<KxChangeReport>(
            options, [&](const KxVolumeOptions& o) { return logOff(portal.c_str(), iqn.c_str(), o); });
    if (auto refused = refusedWithout<KxChangeReport>("KxLogOffTarget", options)) return *refused;
    return older<KxChangeReport>(watched("logoff from target " + iqn + " at portal " + portal + " failed", false, [&] {
        return m_plugin.instance()->LogOffFromiSCSITarget(portal.c_str(), iqn.c_str());
    }));
}

Answer<KxChangeReport> PluginApi::deleteRecords(const std::string& portal, const std::string& iqn,
                                                const KxVolumeOptions& options) {
    if (auto remove = function<KxDeleteNodeRecordsFn>(KXVOLUME_DELETE_SYMBOL))
        return recorded<KxChangeReport>(
            options, [&](const KxVolumeOptions& o) { return remove(portal.c_str(), iqn.c_str(), o); });
    if (auto refused = refusedWithout<KxChangeReport>("KxDeleteNodeRecords", options)) return *refused;
    auto deleteNode = function<DeleteNodeFn>(kDeleteNodeSymbol);
    if (deleteNode == nullptr) {
        Answer<KxChangeReport> answer;
        answer.served = Served::Missing;
        answer.report.error.message =
            "the plug-in " + m_plugin.path() + " does not export KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb";
        return answer;
    }
    // GetInstance hands out a KxISCSILinuxRedhat; single inheritance keeps the address unchanged.
    auto* object = static_cast<KxISCSILinuxRedhat*>(m_plugin.instance());
    return older<KxChangeReport>(
        watched("deleting the node record of target " + iqn + " at portal " + portal + " failed", false,
                [&] { return deleteNode(object, portal.c_str(), iqn.c_str()); }));
}

Answer<KxAttachReport> PluginApi::attach(const std::string& portal, const std::string& iqn,
                                         const KxVolumeOptions& options) {
    if (auto attach = function<KxAttachVolumeExFn>(KXVOLUME_ATTACH_EX_SYMBOL))
        return recorded<KxAttachReport>(options, [&](const KxVolumeOptions& o) {
            return attach(*m_plugin.instance(), portal.c_str(), iqn.c_str(), o);
        });
    if (auto refused = refusedWithout<KxAttachReport>("KxAttachVolumeEx", options)) return *refused;
    auto attach = function<KxAttachVolumeFn>(KXVOLUME_ATTACH_SYMBOL);
    if (attach == nullptr) return missing<KxAttachReport>("KxAttachVolume", "1.1");
    KxAttachOptions given;
    if (options.chapUser != nullptr) {
        given.chapUser = options.chapUser;
        given.chapPassword = options.chapPassword;
    }
    given.allPortals = options.allPortals;
    given.waitSeconds = options.waitSeconds;
    KxAttachResult r = attach(*m_plugin.instance(), portal.c_str(), iqn.c_str(), given);
    Answer<KxAttachReport> answer;
    answer.served = Served::Older;
    answer.report.ok = r.ok;
    answer.report.error = std::move(r.error);
    answer.report.notes = std::move(r.notes);
    answer.report.sessions = std::move(r.sessions);
    answer.report.maps = std::move(r.maps);
    answer.report.devices = std::move(r.devices);
    return answer;
}

Answer<KxDetachReport> PluginApi::detach(const std::string& portal, const std::string& iqn,
                                         const KxVolumeOptions& options) {
    if (auto detach = function<KxDetachVolumeExFn>(KXVOLUME_DETACH_EX_SYMBOL))
        return recorded<KxDetachReport>(options, [&](const KxVolumeOptions& o) {
            return detach(*m_plugin.instance(), portal.c_str(), iqn.c_str(), o);
        });
    if (auto refused = refusedWithout<KxDetachReport>("KxDetachVolumeEx", options)) return *refused;
    auto detach = function<KxDetachVolumeFn>(KXVOLUME_DETACH_SYMBOL);
    if (detach == nullptr) return missing<KxDetachReport>("KxDetachVolume", "1.1");
    KxDetachOptions given;
    given.allPortals = options.allPortals;
    given.deleteRecords = options.deleteRecords;
    given.force = options.force;
    given.waitSeconds = options.waitSeconds;
    KxDetachResult r = detach(*m_plugin.instance(), portal.c_str(), iqn.c_str(), given);
    Answer<KxDetachReport> answer;
    answer.served = Served::Older;
    answer.report.ok = r.ok;
    answer.report.error = std::move(r.error);
    answer.report.notes = std::move(r.notes);
    answer.report.uses = std::move(r.uses);
    answer.report.removed = std::move(r.removed);
    answer.report.left = std::move(r.left);
    return answer;
}

Answer<KxRescanReport> PluginApi::rescan(const std::string& portal, const std::string& iqn,
                                         const KxVolumeOptions& options) {
    auto rescan = function<KxRescanVolumeFn>(KXVOLUME_RESCAN_SYMBOL);
    if (rescan == nullptr) return missing<KxRescanReport>("KxRescanVolume", "1.2");
    return recorded<KxRescanReport>(options,
                                    [&](const KxVolumeOptions& o) { return rescan(portal.c_str(), iqn.c_str(), o); });
}

Answer<KxStatusReport> PluginApi::status(const std::string& iqn) {
    Answer<KxStatusReport> answer;
    if (auto statusEx = function<KxGetVolumeStatusExFn>(KXVOLUME_STATUS_EX_SYMBOL)) {
        answer.report = statusEx(iqn.c_str(), known(KxVolumeOptions(), nullptr));
        return answer;
    }
    auto status = function<KxGetVolumeStatusFn>(KXVOLUME_STATUS_SYMBOL);
    if (status == nullptr) return missing<KxStatusReport>("KxGetVolumeStatus", "1.1");
    KxVolumeStatus r = status(iqn.c_str());
    answer.served = Served::Older;
    answer.report.ok = r.ok;
    answer.report.error = std::move(r.error);
    // A failed status of 1.1 or 1.2 read what it gives (the sessions come from sysfs, the records
    // from iscsiadm): an empty part of a failed one may be one it never read.
    answer.report.sessionsRead = r.ok || !r.sessions.empty();
    answer.report.recordsRead = r.ok || !r.records.empty();
    answer.report.sessions = std::move(r.sessions);
    answer.report.stacked = std::move(r.stacked);
    for (KxNodeRecord& record : r.records) {
        KxRecordState state;
        state.record = std::move(record);
        answer.report.records.push_back(std::move(state));
    }
    return answer;
}

Answer<KxDoctorReport> PluginApi::examine(const std::string& iqn) {
    auto examine = function<KxExamineHostFn>(KXVOLUME_EXAMINE_SYMBOL);
    if (examine == nullptr) return missing<KxDoctorReport>("KxExamineHost", "1.3", "doctor");
    Answer<KxDoctorReport> answer;
    answer.report = examine(iqn.c_str(), known(KxVolumeOptions(), nullptr));
    return answer;
}

const std::string& PluginApi::path() const {
    return m_plugin.path();
}

Answer<KxIfaceList> PluginApi::ifaces() {
    auto list = function<KxListIfacesFn>(KXVOLUME_IFACES_SYMBOL);
    if (list == nullptr) return missing<KxIfaceList>("KxListIfaces", "1.2");
    Answer<KxIfaceList> answer;
    answer.report = list();
    return answer;
}

std::optional<std::vector<std::string>> PluginApi::devicePortals(const std::string& device) {
    auto portals = function<KxGetDevicePortalsFn>(KXVOLUME_PORTALS_SYMBOL);
    if (portals == nullptr) return std::nullopt;
    return portals(device.c_str()).portals;
}

std::optional<KxIscsiadmError> PluginApi::explain(int code, const std::string& errorText) {
    auto explain = function<KxExplainIscsiadmExitFn>(KXVOLUME_EXPLAIN_SYMBOL);
    if (explain == nullptr) return std::nullopt;
    return explain(code, errorText.c_str());
}

Answer<DevicesReport> PluginApi::devices(const std::string& iqn) {
    std::list<std::string> devices;
    Answer<DevicesReport> answer;
    static_cast<OperationReport&>(answer.report) = watched("no device found for target " + iqn, true, [&] {
        return m_plugin.instance()->GetPhysicalDevicesForTargetIQN(iqn.c_str(), devices);
    });
    if (answer.report.ok) answer.report.devices.assign(devices.begin(), devices.end());
    return answer;
}

Answer<DeviceReport> PluginApi::device(const std::string& iqn) {
    char device[kDeviceCapacity] = {};
    unsigned long capacity = sizeof device;
    Answer<DeviceReport> answer;
    static_cast<OperationReport&>(answer.report) = watched("no device found for target " + iqn, true, [&] {
        return m_plugin.instance()->GetPhysicalDeviceForTargetIQN(iqn.c_str(), device, capacity);
    });
    if (answer.report.ok) answer.report.device = fromBuffer(device, sizeof device);
    return answer;
}

Answer<TargetReport> PluginApi::target(const std::string& device) {
    char portal[kTargetFieldCapacity] = {};
    char iqn[kTargetFieldCapacity] = {};
    unsigned long portalCapacity = sizeof portal;
    unsigned long iqnCapacity = sizeof iqn;
    Answer<TargetReport> answer;
    static_cast<OperationReport&>(answer.report) = watched("no iSCSI target found for device " + device, true, [&] {
        return m_plugin.instance()->GetTargetIPAndIQNForDevice(device.c_str(), portal, portalCapacity, iqn,
                                                               iqnCapacity);
    });
    if (answer.report.ok) {
        answer.report.portal = fromBuffer(portal, sizeof portal);
        answer.report.iqn = fromBuffer(iqn, sizeof iqn);
    }
    return answer;
}

}  // namespace kxcli
