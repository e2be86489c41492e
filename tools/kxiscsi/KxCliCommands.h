// The commands of kxiscsi, each on the plug-in's calls as PluginApi offers them, and what the
// command files share: the options of a call, a report's error and changes into the outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KxCliOutcome.h"
#include "KxCliPluginApi.h"
#include "kxiscsi/KxVolume.h"

namespace kxcli {

struct Invocation;
struct Secrets;

// Runs inv.command against the plug-in, with the secrets that inv's accounts point at.
Outcome runCommand(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);

// The commands of the node database (KxCliNode.cpp): discovery, logon, logoff and deletion of
// records, and the iface records.
Outcome runDiscover(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runLogin(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runLogout(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runDelete(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runIfaces(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);

// The volume commands (KxCliVolume.cpp).
Outcome runAttach(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runDetach(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runStatus(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
Outcome runRescan(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
// A volume's verdict as status and health name it ("healthy", "degraded", "failed", "unknown"),
// the volume in JSON, and how many of its paths carry I/O.
const char* verdictName(KxVerdict verdict);
nlohmann::json volumeJson(const KxVolumeHealth& volume);
int activePaths(const KxVolumeHealth& volume);

// health (KxCliHealth.cpp): the verdicts, with the exit status of a monitoring plug-in.
Outcome runHealth(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
// doctor (KxCliDoctor.cpp): the findings of the examination, with health's exit statuses.
Outcome runDoctor(const Invocation& inv, PluginApi& plugin, const Secrets& secrets);
// For health and doctor, whatever ended the run without a judgement (a usage error, a plug-in
// that did not load, a failure, a stop) gives UNKNOWN: its line on stdout, "status" in JSON, and
// exit status 3. Other commands' outcomes are left as they are.
void settleHealth(const Invocation& inv, Outcome& outcome);

// The statuses of a monitoring check, which health and doctor exit with.
enum HealthStatus : int { kHealthOk = 0, kHealthWarning = 1, kHealthCritical = 2, kHealthUnknown = 3 };
// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* statusName(int status);
// How bad a status is: CRITICAL over WARNING over UNKNOWN over OK, so that what cannot be judged
// does not hide what is down.
int weight(int status);
// The first words of the summary line: "ISCSI" for health, "ISCSI DOCTOR" for doctor.
std::string monitoringHead(const Invocation& inv);

// A call's failure into the outcome: status 1, the message, the exit status explained, and the
// next step: kxiscsi's words for the row the record names, else the plug-in's hint.
void takeError(const KxVolumeError& error, const std::optional<KxCallRecord>& record, Outcome& outcome);
// A call's answer into the outcome: what it recorded, and its failure.
template <class Report>
void takeReport(const Answer<Report>& answer, Outcome& outcome) {
    outcome.record = answer.record;
    if (!answer.report.ok) takeError(answer.report.error, answer.record, outcome);
}
// What a 1.2 report says it changed, its steps and its notes, into the outcome; `changes` false
// for a call that the older path served, which can tell its notes only.
template <class Report>
void takeChanges(const Report& report, bool changes, Outcome& outcome) {
    if (changes) {
        outcome.changed = report.changed;
        outcome.actions = report.actions;
    }
    outcome.notes = report.notes;
}

// inv's options as the 1.2 functions take them. Its pointers lead into inv and `secrets`, which
// must outlive it.
class VolumeOptions {
public:
    VolumeOptions(const Invocation& inv, const Secrets& secrets);
    VolumeOptions(const VolumeOptions&) = delete;
    VolumeOptions& operator=(const VolumeOptions&) = delete;
    const KxVolumeOptions& get() const { return m_options; }

private:
    std::vector<const char*> m_ifaces;
    KxVolumeOptions m_options;
};

}  // namespace kxcli
