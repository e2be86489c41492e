#include "KxNodeSteps.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <kxplatform/KxProcess.h>

#include "KxIscsiadmStatus.h"
#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxSecretArgs.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

// An iface record's name: ISCSI_MAX_IFACE_LEN less its terminating zero; iscsiadm refuses a longer one.
constexpr std::size_t kMaxIfaceName = 64;

std::string IfaceOption(const std::string& iface) {
    return iface.empty() ? std::string() : " -I " + QuoteArg(iface);
}

std::string IfaceNote(const std::string& iface) {
    return iface.empty() ? std::string() : " (iface " + iface + ")";
}

// "iqn.x at 192.0.2.10:3260", as an action names a record.
std::string At(const NodeRecord& record) {
    return record.target + " at " + PortalText(record.portal);
}

// A step on one record, as an action names it: "set CHAP on iqn.x at 192.0.2.10:3260 (iface eth1)".
KxAction OnRecord(KxActionKind kind, const std::string& verb, const NodeRecord& record) {
    return Step(kind, verb.empty() ? std::string() : verb + At(record) + IfaceNote(record.iface), record.target,
                PortalText(record.portal), record.iface);
}

std::string NodeLine(const NodeRecord& record, std::string_view option = {}) {
    return NodeCommand(PortalText(record.portal), record.target, option, record.iface);
}

// Why an iface name cannot be one (empty when it can): iscsiadm reads the record from a file of
// that name in /etc/iscsi/ifaces.
std::string IfaceProblem(const std::string& name, std::size_t place) {
    const std::string which = "The iface name number " + std::to_string(place);
    if (name.empty()) return which + " is empty.";
    if (name.size() > kMaxIfaceName) {
        return which + " is " + std::to_string(name.size()) + " bytes long; iscsiadm takes " +
               std::to_string(kMaxIfaceName) + " bytes at most.";
    }
    if (name.find_first_of("\r\n/") != std::string::npos || name == "." || name == "..") {
        return which + " holds a line break or a slash, or is . or ..; no iface record has such a name.";
    }
    return {};
}

}  // namespace

std::vector<std::string> IfaceNames(const KxVolumeOptions& options) {
    std::vector<std::string> names;
    if (options.ifaces == nullptr) return names;
    for (const char* const* name = options.ifaces; *name != nullptr; ++name) names.emplace_back(*name);
    return names;
}

NodeSteps::NodeSteps(LineSink& log, bool check) : m_log(log), m_check(check), m_recorder(check) {}

void NodeSteps::Secret(const char* text) {
    if (text == nullptr || *text == '\0') return;
    if (std::find(m_secrets.begin(), m_secrets.end(), std::string_view(text)) == m_secrets.end()) {
        m_secrets.emplace_back(text);
    }
}

bool NodeSteps::CheckValues(const KxVolumeOptions& options, const char* portal, const char* iqn, Fault& error) {
    std::vector<ArgValue> values;
    if (portal != nullptr) values.push_back({"portal", portal, {}, false});
    if (iqn != nullptr) values.push_back({"target IQN", iqn, {}, false});
    if (options.chapUser != nullptr && options.chapPassword != nullptr) {
        values.push_back({"CHAP user name", options.chapUser, kValueOption, true});
        values.push_back({"CHAP password", options.chapPassword, kValueOption, true});
    }
    if (options.chapUserIn != nullptr && options.chapPasswordIn != nullptr) {
        values.push_back({"mutual CHAP user name", options.chapUserIn, kValueOption, true});
        values.push_back({"mutual CHAP password", options.chapPasswordIn, kValueOption, true});
    }
    if (options.discoveryChapUser != nullptr && options.discoveryChapPassword != nullptr) {
        values.push_back({"discovery CHAP user name", options.discoveryChapUser, {}, true, "discovery"});
        values.push_back({"discovery CHAP password", options.discoveryChapPassword, {}, true, "discovery"});
    }
    std::string problem;
    if (!ValuesFit(m_log, values, &problem)) {
        error = Failure(problem, {"value-bounds"});
        return false;
    }
    const std::vector<std::string> names = IfaceNames(options);
    for (std::size_t i = 0; i < names.size(); ++i) {
        problem = IfaceProblem(names[i], i + 1);
        if (problem.empty()) {
            problem = ValueProblem({"iface name", names[i].c_str(), {}, false});
        }
        if (!problem.empty()) {
            m_log.Log(-1, "%s No command was run.", problem.c_str());
            error = Failure(problem, {"iface-unknown"});
            return false;
        }
    }
    Secret(options.chapPassword);
    Secret(options.chapPasswordIn);
    Secret(options.discoveryChapPassword);
    return true;
}

bool NodeSteps::Records(const std::string* iqn, std::vector<NodeRecord>& records, Fault& error) {
    return ListNodeRecords(m_log, records, error, iqn);
}

bool NodeSteps::Ready(const std::string& what, Fault& error) {
    if (!ToolPresent(m_log, kIscsiadm)) {
        error = ToolMissing(kIscsiadm);
        return false;
    }
    if (m_check || m_lock) return true;
    auto lock = std::make_unique<StateLock>();
    if (!lock->Take(m_log)) {
        error = Failure(what + " was not run: the host lock could not be had", {"host-lock"});
        return false;
    }
    m_lock = std::move(lock);
    return true;
}

int NodeSteps::Run(const std::string& command, const std::string& shown, std::string& err) {
    std::string out;
    m_runMark = KxProcess::runMark();
    const int result = RunTool(m_log, command, shown, out, err, m_secrets);
    if (result != 0) err = Masked(err, m_secrets);
    return result;
}

bool NodeSteps::Fail(const std::string& what, const std::string& shown, int result, const std::string& err,
                     KxAction step, const char* left, Fault& error) {
    LogRunFailure(m_log, shown, err);
    error = IscsiadmFailure(what + " failed", result, err);
    if (left != nullptr) {
        m_log.Log(-1, "%s", left);
        error.message += "; " + std::string(left);
    }
    m_recorder.Failed(std::move(step), m_runMark, left != nullptr ? left : "");
    return false;
}

bool NodeSteps::Discover(const std::string& portal, const std::string& iface, const char* chapUser,
                         const char* chapPassword, std::vector<NodeRecord>& found, Fault& error) {
    return Discover(portal, iface, chapUser, chapPassword, Write::NewOnly, found, error);
}

bool NodeSteps::Discover(const std::string& portal, const std::string& iface, const char* chapUser,
                         const char* chapPassword, Write write, std::vector<NodeRecord>& found, Fault& error) {
    found.clear();
    const std::string what = "discovery on portal " + portal + (iface.empty() ? "" : " through iface " + iface);
    if (!Ready(what, error)) return false;
    const bool chap = chapUser != nullptr && chapPassword != nullptr;
    const std::string target = " -t sendtargets -p " + QuoteArg(portal) + IfaceOption(iface);
    const std::string record = std::string(kIscsiadm) + " -m discoverydb" + target;
    std::string err;
    if (chap && std::find(m_chapDiscovered.begin(), m_chapDiscovered.end(), portal) == m_chapDiscovered.end()) {
        Secret(chapPassword);
        const KxAction action =
            Step(KxActionDiscoveryChap, "set discovery CHAP on " + portal + IfaceNote(iface), {}, portal, iface);
        if (m_check) {
            m_recorder.Made(action);
        } else {
            // The record is made anew (an update needs one), then given the credentials.
            const std::string update = record + " -o update -n discovery.sendtargets.auth.";
            const std::string passwordShown = update + "password";
            const struct {
                std::string command;
                std::string shown;
                const char* left;  // what the record holds once this step failed
            } steps[] = {
                {record + " -o new", record + " -o new", nullptr},
                {update + "authmethod -v CHAP", update + "authmethod -v CHAP",
                 "Discovery CHAP: the discovery record was made anew, with the defaults; its authentication method "
                 "was not set."},
                {update + "username -v " + QuoteArg(chapUser), update + "username -v " + QuoteArg(chapUser),
                 "Discovery CHAP: the authentication method was set, the user name was not, nor the password; the "
                 "discovery record now asks for CHAP."},
                {passwordShown + " -v " + QuoteArg(chapPassword), passwordShown,
                 "Discovery CHAP: the authentication method and the user name were set, the password was not; the "
                 "discovery record now asks for CHAP."},
            };
            for (const auto& step : steps) {
                const int result = Run(step.command, step.shown, err);
                if (result == 0) continue;
                return Fail("setting discovery CHAP on portal " + portal, step.shown, result, err, action, step.left,
                            error);
            }
            m_recorder.Made(action);
        }
        m_chapDiscovered.push_back(portal);
    }
    std::string command = chap ? record + " --discover" : std::string(kIscsiadm) + " -m discovery" + target;
    if (m_check) {
        command += " -o nonpersistent";
    } else if (write == Write::NewOnly) {
        command += " -o new";
    }
    std::string out;
    const KxAction discovery = Step(
        KxActionDiscover, "discover " + portal + (iface.empty() ? "" : " through iface " + iface), {}, portal, iface);
    m_runMark = KxProcess::runMark();
    const int result = RunTool(m_log, command, command, out, err, m_secrets);
    if (result != 0) {
        err = Masked(err, m_secrets);
        const char* left = chap && !m_check ? "Discovery CHAP: the authentication method, the user name and the "
                                              "password were set; the discovery failed, and the discovery record "
                                              "keeps them."
                                            : nullptr;
        Fail(what, command, result, err, discovery, left, error);
        // The table's hint for an authentication failure speaks of the logon's account; a portal
        // that refuses a discovery checks the discovery account.
        if (result == kIscsiadmAuthFailed) SetNext(error, {chap ? "discovery-auth-failed" : "discovery-auth-needed"});
        if (chap && m_check && result == kIscsiadmAuthFailed) {
            error.message +=
                " (with check the discovery record was not given the CHAP credentials, so the portal "
                "was asked with what the record holds)";
        }
        return false;
    }
    found = ParseDiscoveredRecords(out);
    for (NodeRecord& record : found) record.iface = iface;
    m_log.Log(0, "The portal [%s] offers [%d] records.", portal.c_str(), static_cast<int>(found.size()));
    m_recorder.Made(discovery);
    return true;
}

bool NodeSteps::Matches(const NodeRecord& record, const std::string& target, const Portal& portal,
                        const std::string& iface, const std::vector<std::string>& named) {
    if (record.target != target || !ThroughPortal(portal, record.portal)) return false;
    if (!iface.empty()) return record.iface == iface;
    return named.empty() || std::find(named.begin(), named.end(), record.iface) != named.end();
}

bool NodeSteps::EnsureRecords(const std::string& target, const Portal& portal, const std::string& text,
                              const std::vector<std::string>& named, const char* chapUser, const char* chapPassword,
                              std::vector<NodeRecord>& records, std::vector<std::string>& discovered, Fault& error) {
    const auto has = [&](const std::string& iface) {
        return std::any_of(records.begin(), records.end(),
                           [&](const NodeRecord& record) { return Matches(record, target, portal, iface, named); });
    };
    const std::vector<std::string> wanted = named.empty() ? std::vector<std::string>{""} : named;
    for (const std::string& iface : wanted) {
        if (has(iface)) continue;
        const std::string through = iface.empty() ? text : text + " through iface " + iface;
        m_log.Log(0, "No node record of [%s] at [%s]: discovering.", target.c_str(), through.c_str());
        std::vector<NodeRecord> found;
        if (!Discover(text, iface, chapUser, chapPassword, found, error)) return false;
        if (m_check) {
            // What a discovery would add: the portal's answer, as records without a startup yet.
            for (NodeRecord record : found) {
                record.iface = iface.empty() ? "default" : iface;
                record.startup.clear();
                if (record.target == target) records.push_back(record);
            }
        } else {
            discovered.push_back(through);
            if (!Records(&target, records, error)) return false;
        }
        if (has(iface)) continue;
        std::vector<std::string> offered;
        for (const NodeRecord& record : found) {
            if (std::find(offered.begin(), offered.end(), record.target) == offered.end()) {
                offered.push_back(record.target);
            }
        }
        error = Failure("portal " + through + " does not offer target " + target,
                        offered.empty() ? Next{"portal-target-unknown"} : Next{"portal-offers", {kxtk::join(offered)}});
        return false;
    }
    return true;
}

bool NodeSteps::SetChap(const NodeRecord& record, const KxVolumeOptions& options, Fault& error) {
    if (options.chapUser == nullptr || options.chapPassword == nullptr) return true;
    const bool mutual = options.chapUserIn != nullptr && options.chapPasswordIn != nullptr;
    const std::string what = "setting CHAP on the node record of " + At(record) + IfaceNote(record.iface);
    if (!Ready(what, error)) return false;
    Secret(options.chapPassword);
    if (mutual) Secret(options.chapPasswordIn);
    m_mutual = m_mutual || mutual;
    const KxAction chapAction = OnRecord(KxActionChap, "set CHAP on ", record);
    const KxAction mutualAction = OnRecord(KxActionMutualChap, "set mutual CHAP on ", record);
    if (m_check) {
        m_recorder.Made(chapAction);
        if (mutual) m_recorder.Made(mutualAction);
        return true;
    }
    const std::vector<NodeUpdate> updates =
        ChapUpdates(NodeLine(record), options.chapUser, options.chapPassword, mutual ? options.chapUserIn : nullptr,
                    mutual ? options.chapPasswordIn : nullptr);
    const char* const kLeftAfterMutual[] = {
        "CHAP was set; mutual CHAP: the target's user name was not, nor its password.",
        "CHAP was set, and for mutual CHAP the target's user name; its password was not, and the node record now "
        "holds the target's user name without it.",
    };
    std::string err;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const int result = Run(updates[i].command, updates[i].shown, err);
        if (result == 0) {
            if (i == 2) m_recorder.Made(chapAction);
            continue;
        }
        return Fail(what, updates[i].shown, result, err, i < 3 ? chapAction : mutualAction,
                    i < 3 ? LeftAfterFailedChapStep(i) : kLeftAfterMutual[i - 3], error);
    }
    if (mutual) m_recorder.Made(mutualAction);
    return true;
}

bool NodeSteps::SetStartup(const NodeRecord& record, const std::string& value, Fault& error) {
    if (record.startup == value) return true;
    const std::string what = "setting node.startup on the node record of " + At(record) + IfaceNote(record.iface);
    if (!Ready(what, error)) return false;
    KxAction action = OnRecord(KxActionStartup, "set node.startup " + value + " on ", record);
    action.value = value;
    if (!m_check) {
        const std::string command = NodeLine(record) + " --op=update --name=node.startup --value=" + QuoteArg(value);
        std::string err;
        const int result = Run(command, command, err);
        if (result != 0) return Fail(what, command, result, err, action, nullptr, error);
    }
    m_recorder.Made(action);
    return true;
}

bool NodeSteps::RestoreStartup(const NodeRecord& record, const std::string& value, Fault& error) {
    if (m_check || record.startup == value) return true;
    const std::string what = "restoring node.startup on the node record of " + At(record) + IfaceNote(record.iface);
    if (!Ready(what, error)) return false;
    m_log.Log(0, "Restoring node.startup [%s] of [%s]%s, which the discovery set to [%s].", value.c_str(),
              At(record).c_str(), IfaceNote(record.iface).c_str(), record.startup.c_str());
    const std::string command = NodeLine(record) + " --op=update --name=node.startup --value=" + QuoteArg(value);
    std::string err;
    const int result = Run(command, command, err);
    if (result == 0) return true;
    KxAction action = OnRecord(KxActionStartup, "", record);
    action.value = value;
    return Fail(what, command, result, err, action, nullptr, error);
}

bool NodeSteps::LogOn(const NodeRecord& record, bool& already, Fault& error) {
    already = false;
    const std::string portal = PortalText(record.portal);
    const std::string what = "logon to target " + record.target + " through portal " + portal + IfaceNote(record.iface);
    if (!Ready(what, error)) return false;
    const KxAction action = OnRecord(KxActionLogOn, "log on to ", record);
    if (m_check) {
        m_recorder.Made(action);
        return true;
    }
    const std::string command = NodeLine(record) + " -l";
    std::string err;
    const int result = Run(command, command, err);
    if (result == 0) {
        m_recorder.Made(action);
        return true;
    }
    if (result == kIscsiadmSessionExists || AlreadyLoggedOn(err)) {
        m_log.Log(0, "Already logged on to [%s] through [%s]%s.", record.target.c_str(), portal.c_str(),
                  IfaceNote(record.iface).c_str());
        already = true;
        return true;
    }
    Fail(what, command, result, err, action, nullptr, error);
    // Under mutual CHAP iscsid refuses a target whose answer does not match as a non-retryable
    // failure, which the table puts down to the target.
    if (result == kIscsiadmFatalLogin && m_mutual) SetNext(error, {"mutual-chap-refused"});
    if (result == kIscsiadmNoObjects) {
        error.message = "no node record of target " + record.target + " at portal " + portal + IfaceNote(record.iface) +
                        ": discover the portal first";
    }
    return false;
}

bool NodeSteps::Undo(const std::string& what, const KxAction& action, const std::string& command,
                     const std::string& none, const char* busy, Fault& error) {
    if (!Ready(what, error)) return false;
    if (!m_check) {
        std::string err;
        const int result = Run(command, command, err);
        if (result == kIscsiadmNoObjects) {
            m_log.Log(0, "%s", none.c_str());
            return true;
        }
        if (result != 0) {
            Fail(what, command, result, err, action, nullptr, error);
            if (result == kIscsiadmSessionExists && busy != nullptr) SetNext(error, {busy});
            return false;
        }
    }
    m_recorder.Made(action);
    return true;
}

bool NodeSteps::LogOff(const NodeRecord& record, Fault& error) {
    const std::string portal = PortalText(record.portal);
    const std::string iface = IfaceNote(record.iface);
    return Undo("logoff from target " + record.target + " through portal " + portal + iface,
                OnRecord(KxActionLogOff, "log off ", record), NodeLine(record) + " -u",
                "No session of [" + record.target + "] through [" + portal + "]" + iface + " to log off.", nullptr,
                error);
}

bool NodeSteps::Delete(const NodeRecord& record, Fault& error) {
    const std::string portal = PortalText(record.portal);
    const std::string iface = IfaceNote(record.iface);
    // iscsiadm keeps a record that a session uses.
    return Undo("deleting the node record of target " + record.target + " at portal " + portal + iface,
                OnRecord(KxActionDeleteRecord, "delete node record ", record), NodeLine(record, "-o delete"),
                "No node record of [" + record.target + "] at [" + portal + "]" + iface + " to delete.",
                "record-in-use", error);
}

}  // namespace detail
}  // namespace kxiscsi
