// discover, login, logout, delete and ifaces: kxiscsi's commands of the node database, on the
// plug-in's calls in the shape of its 1.2 functions (kxiscsi/KxVolume.h), which say what they
// changed, or with --check what they would change.
#include <string>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliOptions.h"
#include "KxCliPluginApi.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

// A login, logout or delete: nothing on stdout, its changes and notes in the outcome.
Outcome changeAnswer(const Answer<KxChangeReport>& answer) {
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    Outcome outcome;
    takeReport(answer, outcome);
    // That the host runs from it is reason enough.
    if (outcome.failure.hintId == "boot-volume") outcome.failure.ownReason = true;
    takeChanges(answer.report, answer.served == Served::Current, outcome);
    return outcome;
}

// One record as iscsiadm's discovery prints it, "192.0.2.10:3260,1 iqn.x", and what kxiscsi adds:
// the iface where it is not the default one, and whether this discovery added it, or for a record
// of a target the portal no longer offers `stale`, "stale" and whether it was deleted.
std::string recordLine(const KxFoundRecord& found, const char* stale = nullptr) {
    std::string line = found.record.portal + "," + std::to_string(found.record.tpgt) + " " + found.record.target;
    std::vector<std::string> about;
    if (!found.iface.empty() && found.iface != "default") about.push_back("iface " + found.iface);
    if (found.added) about.push_back("new");
    if (stale != nullptr) about.push_back(stale);
    if (!about.empty()) line += " (" + kxtk::join(about, ", ") + ")";
    return line;
}

nlohmann::json recordJson(const KxFoundRecord& found) {
    return {{"target", found.record.target},
            {"portal", found.record.portal},
            {"tpgt", found.record.tpgt},
            {"iface", found.iface},
            {"startup", found.record.startup}};
}

// How far the discovery's deletion of a stale record got: its step in the call record.
const KxAction* deletion(const KxCallRecord& record, const KxFoundRecord& found) {
    for (const KxAction& step : record.actions) {
        if (step.kind == KxActionDeleteRecord && step.target == found.record.target && step.iface == found.iface &&
            step.portal == found.record.portal)
            return &step;
    }
    return nullptr;
}

// An iface record's line: its name and transport, then what it is bound to, under iscsiadm's
// names for the settings.
std::string ifaceLine(const KxIface& iface) {
    std::string line = iface.name + "  " + iface.transport;
    const std::pair<const char*, const std::string*> bound[] = {
        {"net_ifacename", &iface.netIfaceName}, {"hwaddress", &iface.hwAddress}, {"ipaddress", &iface.ipAddress}};
    for (const auto& [name, value] : bound)
        if (!value->empty()) line += std::string("  ") + name + " " + *value;
    return line;
}

}  // namespace

Outcome runDiscover(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    const Answer<KxDiscoverReport> answer = plugin.discover(inv.operands[0], options.get());
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    const KxDiscoverReport& r = answer.report;
    Outcome outcome;
    takeReport(answer, outcome);
    takeChanges(r, answer.served == Served::Current, outcome);
    // An older plug-in's discovery tells no records.
    if (answer.served != Served::Current) return outcome;
    nlohmann::json records = nlohmann::json::array();
    for (const KxFoundRecord& found : r.records) {
        outcome.lines.push_back(recordLine(found));
        nlohmann::json record = recordJson(found);
        record["new"] = found.added;
        records.push_back(std::move(record));
    }
    outcome.fields = {{"records", records}};
    // A plug-in of 1.3 tells the records of targets the portal no longer offers, after the others.
    if (!answer.record) return outcome;
    nlohmann::json stale = nlohmann::json::array();
    for (const KxFoundRecord& found : answer.record->stale) {
        const KxAction* step = deletion(*answer.record, found);
        const bool deleted = step != nullptr && step->state == KxActionDone;
        const bool planned = step != nullptr && step->state == KxActionPlanned;
        outcome.lines.push_back(recordLine(found, deleted   ? "stale, deleted"
                                                  : planned ? "stale, would be deleted"
                                                            : "stale"));
        nlohmann::json record = recordJson(found);
        record["deleted"] = deleted;
        stale.push_back(std::move(record));
    }
    outcome.fields["stale"] = stale;
    return outcome;
}

Outcome runLogin(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    return changeAnswer(plugin.logOn(inv.operands[0], inv.operands[1], options.get()));
}

Outcome runLogout(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    return changeAnswer(plugin.logOff(inv.operands[0], inv.operands[1], options.get()));
}

Outcome runDelete(const Invocation& inv, PluginApi& plugin, const Secrets& secrets) {
    const VolumeOptions options(inv, secrets);
    return changeAnswer(plugin.deleteRecords(inv.operands[0], inv.operands[1], options.get()));
}

Outcome runIfaces(const Invocation&, PluginApi& plugin, const Secrets&) {
    const Answer<KxIfaceList> answer = plugin.ifaces();
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    const KxIfaceList& r = answer.report;
    Outcome outcome;
    takeReport(answer, outcome);
    nlohmann::json ifaces = nlohmann::json::array();
    for (const KxIface& iface : r.ifaces) {
        outcome.lines.push_back(ifaceLine(iface));
        ifaces.push_back({{"name", iface.name},
                          {"transport", iface.transport},
                          {"hwaddress", iface.hwAddress},
                          {"ipaddress", iface.ipAddress},
                          {"net_ifacename", iface.netIfaceName},
                          {"initiatorname", iface.initiatorName}});
    }
    outcome.fields = {{"ifaces", ifaces}};
    return outcome;
}

}  // namespace kxcli
