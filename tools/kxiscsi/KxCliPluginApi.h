// The plug-in as kxiscsi's commands see it: one object that offers every call in the shape of the
// plug-in's 1.2 functions (kxiscsi/KxVolume.h), each taking a KxVolumeOptions and answering a 1.2
// report, whatever the loaded plug-in has. A plug-in without the 1.2 function is served through
// its 1.1 function or its KxISCSI operations as far as they go (a command line that asks for what
// only the 1.2 function does is refused, naming it), and a plug-in without either is refused
// naming what it lacks (exit status 3). This file is the one place that knows how older
// plug-ins differ: the command files have one path each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kxiscsi/KxVolume.h"

class KxISCSILinuxRedhat;

namespace kxcli {

class LoadedPlugin;

// How the plug-in served a call.
enum class Served {
    Current,  // through its function of 1.2 or later: the report says what changed
    Older,    // through its function of 1.1 or its operations, which cannot tell what they changed
    Missing,  // not at all: it lacks the function asked for; the error's message says which
};

template <class Report>
struct Answer {
    Report report;
    Served served = Served::Current;
    // What the call did as values (KXISCSI_1.3): its steps with how far each got, the failed tool
    // run, the next step's id. Nothing from a plug-in older than 1.3, and from the older path.
    std::optional<KxCallRecord> record;
};

// What the KxISCSI operations behind `devices`, `device` and `target` answer, as a report.
struct OperationReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
};
struct DevicesReport : OperationReport {
    std::vector<std::string> devices;  // in session-report order
};
struct DeviceReport : OperationReport {
    std::string device;
};
struct TargetReport : OperationReport {
    std::string portal;
    std::string iqn;
};

class PluginApi {
public:
    // `logToFile`: the log goes to a --log-file, which keeps every line as the plug-in wrote it.
    PluginApi(const LoadedPlugin& plugin, bool logToFile);

    Answer<KxDiscoverReport> discover(const std::string& portal, const KxVolumeOptions& options);
    Answer<KxChangeReport> logOn(const std::string& portal, const std::string& iqn, const KxVolumeOptions& options);
    Answer<KxChangeReport> logOff(const std::string& portal, const std::string& iqn, const KxVolumeOptions& options);
    Answer<KxChangeReport> deleteRecords(const std::string& portal, const std::string& iqn,
                                         const KxVolumeOptions& options);
    Answer<KxAttachReport> attach(const std::string& portal, const std::string& iqn, const KxVolumeOptions& options);
    Answer<KxDetachReport> detach(const std::string& portal, const std::string& iqn, const KxVolumeOptions& options);
    Answer<KxRescanReport> rescan(const std::string& portal, const std::string& iqn, const KxVolumeOptions& options);
    // Every session (only those of `iqn` unless it is empty), what is built on them, the records;
    // from a plug-in of 1.3 each volume's paths and verdict too. An older one (served Older) tells
    // no volumes, and what it could not read is judged from its answer.
    Answer<KxStatusReport> status(const std::string& iqn);
    Answer<KxIfaceList> ifaces();
    // The examination of the host and its volumes (only that of `iqn` unless it is empty); a
    // plug-in without KxExamineHost (older than it) is served Missing.
    Answer<KxDoctorReport> examine(const std::string& iqn);
    const std::string& path() const;
    // The portals of DEVICE's paths; nothing where the plug-in has no such function.
    std::optional<std::vector<std::string>> devicePortals(const std::string& device);
    // iscsiadm's exit status explained by the plug-in's table; nothing where it has none.
    std::optional<KxIscsiadmError> explain(int code, const std::string& errorText);

    // The KxISCSI operations, which every plug-in has: the disks of a target, its preferred
    // device, the target behind a device. A failure says why in `why` and is explained by its
    // failed run of iscsiadm.
    Answer<DevicesReport> devices(const std::string& iqn);
    Answer<DeviceReport> device(const std::string& iqn);
    Answer<TargetReport> target(const std::string& device);

private:
    template <class Fn>
    Fn function(const char* symbol) const;
    // `given` as this plug-in takes it: the size it knows, and where it has a record (1.3),
    // `record` as where it writes what the call did; null `record` when it has none.
    KxVolumeOptions known(const KxVolumeOptions& given, KxCallRecord* record) const;
    // Runs a 1.2 function `call` with the options it knows and a record where it takes one.
    template <class Report, class Call>
    Answer<Report> recorded(const KxVolumeOptions& given, Call call) const;
    // Where the plug-in lacks the 1.2 function `name`: the option of the command line that only
    // that function takes (empty: none, and the older path serves the call).
    template <class Report>
    std::optional<Answer<Report>> refusedWithout(const char* name, const KxVolumeOptions& options) const;
    template <class Report>
    Answer<Report> missing(const char* name, const char* release, const std::string& neededBy = "") const;
    // An operation under a watch of its log lines: its result judged (only 1 is success), a logon
    // that found its session there already said as a note, its failed run of iscsiadm explained
    // (`first`: the first such run, else the last).
    template <class Operation>
    OperationReport watched(std::string why, bool first, Operation operation);

    const LoadedPlugin& m_plugin;
    bool m_logToFile;
};

}  // namespace kxcli
