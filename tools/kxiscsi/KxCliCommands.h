// The commands of kxiscsi, each on the plug-in's calls as PluginApi offers them, and what the
// command files share: the options of a call, a report's error and changes into the outcome.
#pragma once

#include <string>
#include <vector>

#include "KxCliOutcome.h"
#include "kxiscsi/KxVolume.h"

namespace kxcli {

struct Invocation;
class PluginApi;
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

// A call's failure into the outcome: status 1, the message, the exit status explained, and
// kxiscsi's own advice for the plug-in's hint; `iqn` is the target that `kxiscsi status` is to
// show (empty: all).
void takeError(const KxVolumeError& error, const std::string& iqn, Outcome& outcome);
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
