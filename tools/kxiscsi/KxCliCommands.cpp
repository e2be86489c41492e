// The command table of kxiscsi and the output of a run.
#include <csignal>
#include <cstring>
#include <list>
#include <ostream>

#include <nlohmann/json.hpp>

#include "KxCli.h"
#include "kxiscsi/KxISCSI.h"
#include "kxplatform/KxDeviceTree.h"

namespace kxcli {
namespace {

// Buffer sizes handed to the operations that fill caller buffers.
constexpr unsigned long kDeviceCapacity = 4096;
constexpr unsigned long kTargetFieldCapacity = 1024;

Outcome judged(int result, std::string why) {
    // Only 1 is success; anything else the plug-in might return is not.
    if (result == 1) return Outcome{};
    return Outcome::failure(kExitFailed, std::move(why));
}

// An inventory that failed on a host without any iSCSI session leaves only the report runs'
// failure lines to speak ("No active sessions.", then the fallback's usage error): the kernel can
// say what the truth is. Where sysfs cannot answer, the operation's own reason stands.
Outcome orNoSessions(Outcome outcome) {
    CWuError error;
    if (outcome.status == kExitFailed && KxDeviceTree::getIscsiSessionCount(&error) == 0)
        outcome.error = "no iSCSI sessions on this host";
    return outcome;
}

// A buffer the plug-in filled, read without trusting it to hold a terminating zero.
std::string fromBuffer(const char* buffer, std::size_t capacity) {
    return std::string(buffer, strnlen(buffer, capacity));
}

Outcome runDiscover(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    const std::string& portal = inv.operands[0];
    return judged(plugin.instance()->RefreshiSCSITargetPortal(portal.c_str()),
                  "discovery on portal " + portal + " failed");
}

Outcome runLogin(const Invocation& inv, const LoadedPlugin& plugin, const char* password) {
    const std::string& portal = inv.operands[0];
    const std::string& iqn = inv.operands[1];
    int result = inv.chapUser ? plugin.instance()->LogOnToiSCSITargetUsingCHAP(portal.c_str(), iqn.c_str(),
                                                                               inv.chapUser->c_str(), password)
                              : plugin.instance()->LogOnToiSCSITarget(portal.c_str(), iqn.c_str());
    return judged(result, "logon to target " + iqn + " through portal " + portal + " failed");
}

Outcome runLogout(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    const std::string& portal = inv.operands[0];
    const std::string& iqn = inv.operands[1];
    return judged(plugin.instance()->LogOffFromiSCSITarget(portal.c_str(), iqn.c_str()),
                  "logoff from target " + iqn + " at portal " + portal + " failed");
}

Outcome runDelete(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    const std::string& portal = inv.operands[0];
    const std::string& iqn = inv.operands[1];
    if (plugin.deleteNode() == nullptr)
        return Outcome::failure(kExitUnavailable, "the plug-in " + plugin.path() +
                                                      " does not export "
                                                      "KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb");
    // GetInstance hands out a KxISCSILinuxRedhat; single inheritance keeps the address unchanged.
    auto* object = static_cast<KxISCSILinuxRedhat*>(plugin.instance());
    return judged(plugin.deleteNode()(object, portal.c_str(), iqn.c_str()),
                  "deleting the node record of target " + iqn + " at portal " + portal + " failed");
}

Outcome runDevices(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    const std::string& iqn = inv.operands[0];
    std::list<std::string> devices;
    Outcome outcome = orNoSessions(judged(plugin.instance()->GetPhysicalDevicesForTargetIQN(iqn.c_str(), devices),
                                          "no device found for target " + iqn));
    if (outcome.status == kExitOk) outcome.devices.emplace(devices.begin(), devices.end());
    return outcome;
}

Outcome runDevice(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    const std::string& iqn = inv.operands[0];
    char device[kDeviceCapacity] = {};
    unsigned long capacity = sizeof device;
    Outcome outcome = judged(plugin.instance()->GetPhysicalDeviceForTargetIQN(iqn.c_str(), device, capacity),
                             "no device found for target " + iqn);
    if (outcome.status == kExitOk) outcome.device = fromBuffer(device, sizeof device);
    return outcome;
}

Outcome runTarget(const Invocation& inv, const LoadedPlugin& plugin, const char*) {
    const std::string& device = inv.operands[0];
    char portal[kTargetFieldCapacity] = {};
    char iqn[kTargetFieldCapacity] = {};
    unsigned long portalCapacity = sizeof portal;
    unsigned long iqnCapacity = sizeof iqn;
    Outcome outcome = orNoSessions(
        judged(plugin.instance()->GetTargetIPAndIQNForDevice(device.c_str(), portal, portalCapacity, iqn, iqnCapacity),
               "no iSCSI target found for device " + device));
    if (outcome.status == kExitOk) {
        outcome.portal = fromBuffer(portal, sizeof portal);
        outcome.iqn = fromBuffer(iqn, sizeof iqn);
    }
    return outcome;
}

const Operand kPortal{"PORTAL", "target portal: ADDRESS or ADDRESS:PORT, e.g. 192.0.2.10 or 192.0.2.10:3260"};
const Operand kIqn{"IQN", "target name, e.g. iqn.2001-05.com.example:storage.disk1"};
const Operand kDevice{"DEVICE", "block device: /dev/sdb, /dev/sdb1, /dev/dm-0, /dev/mapper/NAME"};

}  // namespace

Outcome Outcome::failure(int status, std::string why) {
    Outcome outcome;
    outcome.status = status;
    outcome.error = std::move(why);
    return outcome;
}

const std::vector<CommandSpec>& commandTable() {
    static const std::vector<CommandSpec> table = {
        {"discover",
         "discover the targets that a portal offers",
         "Asks PORTAL for the targets it offers (sendtargets discovery) and records each of them as a "
         "node of the initiator, so that they can be logged on to.",
         {kPortal},
         runDiscover},
        {"login",
         "log on to a target, plainly or with CHAP",
         "Logs on to target IQN through PORTAL. A target that is already logged on counts as success.\n"
         "With --chap-user the target's node record is first set to CHAP authentication with that user "
         "name and the password, which is read from the first line of --chap-password-file FILE or of "
         "stdin (--chap-password-stdin); a trailing newline or CRLF is not part of it. The password is "
         "never taken from the command line or the environment, and never shown or logged.",
         {kPortal, kIqn},
         runLogin},
        {"logout",
         "log off from a target",
         "Logs off from target IQN at PORTAL, closing its session.",
         {kPortal, kIqn},
         runLogout},
        {"delete",
         "delete a target's node record",
         "Deletes the node record of target IQN at PORTAL from the initiator's node database.",
         {kPortal, kIqn},
         runDelete},
        {"devices",
         "print the disks of a target",
         "Prints the disk devices through which target IQN is reached, one per line, in the order of "
         "the initiator's session report. Fails when no session of the target has a disk attached; "
         "on a host without any iSCSI session it says so.",
         {kIqn},
         runDevices},
        {"device",
         "print the preferred device of a target",
         "Prints one device of target IQN: its MPIO multipath device when ehcmcli reports one, "
         "else the first disk that `devices IQN` prints. The MPIO tool is asked up to nRetryCounter "
         "times (configuration, default 5), 20 s apart, so a target without an MPIO device takes a "
         "while.",
         {kIqn},
         runDevice},
        {"target",
         "print the portal and target of a device",
         "Prints the portal and the IQN of the target behind DEVICE, as the lines\n"
         "  portal ADDRESS\n"
         "  iqn IQN\n"
         "A multipath device, a partition of one or a volume on one is resolved into the disks at the "
         "bottom of its stack, which must all lead to one target; the portal is that of the first of "
         "them in the session report. On a host without any iSCSI session it says so.",
         {kDevice},
         runTarget},
    };
    return table;
}

Outcome runCommand(const Invocation& inv, const LoadedPlugin& plugin, const char* password) {
    for (const CommandSpec& spec : commandTable())
        if (inv.command == spec.name) return spec.run(inv, plugin, password);
    return Outcome::failure(kExitUsage, "unknown command " + inv.command);
}

void printOutcome(const Invocation& inv, const Outcome& outcome, std::ostream& out, std::ostream& err) {
    bool ok = outcome.status == kExitOk;
    if (outcome.signal != 0) err << "kxiscsi: stopped by " << signalName(outcome.signal) << '\n';
    if (!outcome.error.empty()) err << "kxiscsi: " << outcome.error << '\n';
    for (const std::string& step : outcome.steps) err << "kxiscsi: step " << step << '\n';
    for (const std::string& state : outcome.state) err << "kxiscsi: " << state << '\n';
    if (inv.json) {
        nlohmann::json object = {{"ok", ok}};
        object["command"] = inv.command.empty() ? nlohmann::json(nullptr) : nlohmann::json(inv.command);
        if (outcome.devices) object["devices"] = *outcome.devices;
        if (outcome.device) object["device"] = *outcome.device;
        if (outcome.portal) object["portal"] = *outcome.portal;
        if (outcome.iqn) object["iqn"] = *outcome.iqn;
        if (!outcome.error.empty()) object["error"] = outcome.error;
        if (outcome.signal != 0) object["signal"] = signalName(outcome.signal);
        if (!outcome.steps.empty()) object["steps"] = outcome.steps;
        if (!outcome.state.empty()) object["state"] = outcome.state;
        // Names are 8-bit text from the system; a byte that is not UTF-8 must not end the run.
        out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return;
    }
    if (outcome.devices)
        for (const std::string& device : *outcome.devices) out << device << '\n';
    if (outcome.device) out << *outcome.device << '\n';
    if (outcome.portal) out << "portal " << *outcome.portal << '\n';
    if (outcome.iqn) out << "iqn " << *outcome.iqn << '\n';
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

}  // namespace kxcli
