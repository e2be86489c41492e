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

// What -S showed of a record (passwords), overwritten before it is let go.
void Wipe(RecordSettings& settings) {
    for (auto& [key, value] : settings) std::fill(value.begin(), value.end(), '\0');
    settings.clear();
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

NodeSteps::~NodeSteps() {
    for (std::string& secret : m_heldSecrets) std::fill(secret.begin(), secret.end(), '\0');
}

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

bool NodeSteps::RecordsAt(const std::string& portal, std::vector<NodeRecord>& records, Fault& error) {
    return ListNodeRecords(m_log, records, error, nullptr, &portal);
}

bool NodeSteps::Ready(const std::string& what, const std::string& target, Fault& error) {
    if (!ToolPresent(m_log, kIscsiadm)) {
        error = ToolMissing(kIscsiadm);
        return false;
    }
    if (m_check) return true;
    if (m_lock && (m_lock->target().empty() || m_lock->target() == target)) return true;
    if (m_lock) {
        // The lock held covers another target only: it goes before the wider or other one is
        // taken, since no holder of a target's lock may wait for another lock.
        m_log.Log(0, "Giving up the lock of target [%s]: the next step changes %s.", m_lock->target().c_str(),
                  target.empty() ? "the whole node database" : ("the records of [" + target + "]").c_str());
        m_lock.reset();
    }
    auto lock = std::make_unique<StateLock>(target);
    if (!lock->Take(m_log)) {
        error = Failure(what + " was not run: the host lock could not be had", {"host-lock"});
        return false;
    }
    m_lock = std::move(lock);
    return true;
}

void NodeSteps::NarrowLock(const std::string& target) {
    if (m_lock && m_lock->target().empty()) m_lock->NarrowTo(m_log, target);
}

int NodeSteps::Run(const std::string& command, const std::string& shown, std::string& err, int timeoutSeconds) {
    std::string out;
    m_runMark = KxProcess::runMark();
    const int result = RunTool(m_log, command, shown, out, err, m_secrets, timeoutSeconds);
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
    found.clear();
    const std::string what = "discovery on portal " + portal + (iface.empty() ? "" : " through iface " + iface);
    if (!Ready(what, {}, error)) return false;
    const bool chap = chapUser != nullptr && chapPassword != nullptr;
    if (chap) Secret(chapPassword);
    // The portal's discovery record (one per portal, whatever the iface), with its CHAP settings:
    // the discovery uses it as it stands, so it is made and given the credentials first.
    const std::string record = std::string(kIscsiadm) + " -m discoverydb -t sendtargets -p " + QuoteArg(portal);
    bool made = false;
    if (std::find(m_discoveryRecords.begin(), m_discoveryRecords.end(), portal) == m_discoveryRecords.end()) {
        if (!DiscoveryRecord(record, portal, chap ? chapUser : nullptr, chap ? chapPassword : nullptr, made, error)) {
            return false;
        }
        m_discoveryRecords.push_back(portal);
    }
    // With -o new the records that exist are not touched (their CHAP, node.startup, timeouts), and
    // those of this portal that it no longer offers are not deleted; with check nothing is written.
    const std::string command =
        record + IfaceOption(iface) + " --discover" + (m_check ? " -o nonpersistent" : " -o new");
    std::string out;
    std::string err;
    const KxAction discovery = Step(
        KxActionDiscover, "discover " + portal + (iface.empty() ? "" : " through iface " + iface), {}, portal, iface);
    m_runMark = KxProcess::runMark();
    const int result = RunTool(m_log, command, command, out, err, m_secrets);
    if (result != 0) {
        err = Masked(err, m_secrets);
        const char* left = nullptr;
        if (chap && !m_check && m_recorder.made(KxActionDiscoveryChap)) {
            left =
                "Discovery CHAP: the discovery record was given the CHAP credentials; the discovery failed, and "
                "the discovery record keeps them.";
        } else if (made) {
            left =
                "The discovery record of the portal was made, with the defaults; the discovery failed, and the "
                "record stays.";
        }
        Fail(what, command, result, err, discovery, left, error);
        // A discovery through an iface that iscsiadm cannot read finds no objects: no target is
        // to blame ("Could not read iface info for NAME", do_target_discovery).
        if (result == kIscsiadmNoObjects && !iface.empty() &&
            err.find("Could not read iface info for " + iface) != std::string::npos) {
            error = Failure(
                "no iface record " + iface + ": iscsiadm could not read it for the discovery of portal " + portal,
                {"no-iface-record", {iface}});
            return false;
        }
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

bool NodeSteps::DiscoveryRecord(const std::string& record, const std::string& portal, const char* chapUser,
                                const char* chapPassword, bool& made, Fault& error) {
    made = false;
    // With -S iscsiadm shows the password it keeps, to compare with the one given; nothing of it
    // is logged.
    std::vector<RecordSettings> settings;
    const std::string show = record + " -o show" + (chapUser != nullptr ? " -S" : "");
    std::string out;
    std::string err;
    const int shown = RunTool(m_log, show, show, out, err, m_secrets);
    // A portal without one answers ISCSI_ERR_IDBM, "Discovery record [ADDRESS,PORT] not found."
    // (exec_discover, the same since 2.0.873); any other failure is one.
    if (shown == 0) {
        settings = ParseRecordSettings(out);
    } else if (!(shown == kIscsiadmDatabase && err.find("not found") != std::string::npos) &&
               shown != kIscsiadmNoObjects) {
        err = Masked(err, m_secrets);
        LogRunFailure(m_log, show, err);
        error = IscsiadmFailure("reading the discovery record of portal " + portal + " failed", shown, err);
        return false;
    }
    std::fill(out.begin(), out.end(), '\0');
    const bool none = settings.empty();
    if (none) {
        // "-o new" makes it with the defaults; on a portal that has one it would reset it, CHAP and
        // all, so it runs only where there is none.
        const KxAction step = Step(KxActionDiscoveryRecord, "make the discovery record of " + portal, {}, portal);
        if (m_check) {
            m_recorder.Made(step);
        } else {
            std::string err;
            const int result = Run(record + " -o new", record + " -o new", err);
            if (result != 0)
                return Fail("making the discovery record of portal " + portal, record + " -o new", result, err, step,
                            nullptr, error);
            m_recorder.Made(step);
            made = true;
        }
        settings.emplace_back();
    }
    if (chapUser == nullptr) return true;
    const std::string prefix = "discovery.sendtargets.auth.";
    const NodeSetting wanted[] = {
        {"authmethod", "CHAP", false}, {"username", chapUser, false}, {"password", chapPassword, true}};
    std::vector<NodeSetting> changes;
    for (const NodeSetting& setting : wanted) {
        if (none || SettingOf(settings.front(), prefix + setting.key) != setting.value) changes.push_back(setting);
    }
    for (RecordSettings& each : settings) Wipe(each);
    if (changes.empty()) return true;
    const KxAction step = Step(KxActionDiscoveryChap, "set discovery CHAP on " + portal, {}, portal);
    if (m_check) {
        m_recorder.Made(step);
        return true;
    }
    // One update with every setting: iscsiadm checks them all and writes the record once, so no
    // half-set record can be left.
    const NodeUpdate update = SettingsUpdate(record + " -o update", prefix, changes, SettingForm::Short);
    err.clear();
    const int result = Run(update.command, update.shown, err);
    if (result != 0) {
        return Fail("setting discovery CHAP on portal " + portal, update.shown, result, err, step,
                    made ? "The discovery record of the portal was made, with the defaults; its CHAP settings were "
                           "not set."
                         : nullptr,
                    error);
    }
    m_recorder.Made(step);
    return true;
}

std::vector<std::string> NodeSteps::BoundIfaces(const std::string& iface, Fault& error) {
    if (!iface.empty()) return {iface};
    // Without -I iscsiadm binds a new record to every iface record of the tcp transport but
    // default (idbm_bind_ifaces_to_nodes, the same since 2.0.873), and to default where there is
    // none.
    std::vector<KxIface> ifaces;
    std::vector<std::string> bound;
    if (!ListIfaceRecords(m_log, ifaces, error)) return bound;
    for (const KxIface& each : ifaces) {
        if (each.transport == "tcp" && each.name != "default") bound.push_back(each.name);
    }
    if (bound.empty()) bound.push_back("default");
    return bound;
}

bool NodeSteps::NoSuchIface(const std::string& iface, Fault& error) {
    if (iface.empty()) return false;
    std::vector<KxIface> ifaces;
    Fault unread;
    if (!ListIfaceRecords(m_log, ifaces, unread)) return false;
    const bool there =
        std::any_of(ifaces.begin(), ifaces.end(), [&](const KxIface& each) { return each.name == iface; });
    if (there) return false;
    error = Failure("no iface record " + iface, {"no-iface-record", {iface}});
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
                              std::vector<NodeRecord>& records, std::vector<std::string>& discovered, Fault& error,
                              std::vector<NodeRecord>* made) {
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
        std::vector<NodeRecord> before;
        const std::string at = PortalText(portal);
        if (made != nullptr && !m_check &&
            (!Hold("discovery on portal " + at, error) || !RecordsAt(at, before, error))) {
            return false;
        }
        if (!Discover(text, iface, chapUser, chapPassword, found, error)) return false;
        if (made != nullptr && !m_check) {
            std::vector<NodeRecord> after;
            if (!RecordsAt(at, after, error)) return false;
            for (const NodeRecord& record : after) {
                const bool old = std::any_of(before.begin(), before.end(), [&](const NodeRecord& known) {
                    return known.target == record.target && known.portal == record.portal &&
                           known.iface == record.iface;
                });
                if (!old) made->push_back(record);
            }
        }
        if (m_check) {
            // What a discovery would add: the portal's answer, as records without a startup yet,
            // bound to the ifaces iscsiadm would bind them to.
            const std::vector<std::string> bound = BoundIfaces(iface, error);
            if (bound.empty()) return false;
            for (NodeRecord record : found) {
                if (record.target != target) continue;
                record.startup.clear();
                for (const std::string& each : bound) {
                    record.iface = each;
                    if (std::none_of(records.begin(), records.end(), [&](const NodeRecord& known) {
                            return known.target == record.target && known.portal == record.portal &&
                                   known.iface == record.iface;
                        })) {
                        records.push_back(record);
                    }
                }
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
    if (!Ready(what, record.target, error)) return false;
    Secret(options.chapPassword);
    if (mutual) Secret(options.chapPasswordIn);
    m_mutual = m_mutual || mutual;
    // What the record holds now (with -S the passwords too, to compare; nothing of them is logged):
    // a setting that holds its value already is left alone, so a repeated call changes nothing and
    // a rotated password is applied. A logon with CHAP alone clears the target's account of mutual
    // CHAP, or the next logon would still ask the target for it.
    std::vector<RecordSettings> held;
    if (!ReadRecordSettings(m_log, NodeLine(record) + " -o show -S", m_secrets, held, error)) return false;
    const std::string prefix = "node.session.auth.";
    const NodeSetting chap[] = {
        {"authmethod", "CHAP", false}, {"username", options.chapUser, false}, {"password", options.chapPassword, true}};
    const NodeSetting account[] = {{"username_in", mutual ? options.chapUserIn : "", false},
                                   {"password_in", mutual ? options.chapPasswordIn : "", true}};
    const auto differs = [&](const NodeSetting& setting) {
        if (held.empty()) return true;
        return std::any_of(held.begin(), held.end(), [&](const RecordSettings& settings) {
            return SettingOf(settings, prefix + setting.key) != setting.value;
        });
    };
    std::vector<NodeSetting> changes;
    for (const NodeSetting& setting : chap) {
        if (differs(setting)) changes.push_back(setting);
    }
    const std::size_t chapChanges = changes.size();
    for (const NodeSetting& setting : account) {
        if (differs(setting)) changes.push_back(setting);
    }
    const bool accountChanges = changes.size() > chapChanges;
    if (changes.empty()) {
        for (RecordSettings& settings : held) Wipe(settings);
        return true;
    }
    std::vector<KxAction> steps;
    if (chapChanges > 0) steps.push_back(OnRecord(KxActionChap, "set CHAP on ", record));
    if (accountChanges) {
        steps.push_back(OnRecord(KxActionMutualChap, mutual ? "set mutual CHAP on " : "clear mutual CHAP on ", record));
    }
    if (!m_check && !held.empty()) {
        // What it held, to set back should the call take back what it did.
        ChapBefore before{record, {}};
        for (const NodeSetting& setting : changes) {
            const std::string value = SettingOf(held.front(), prefix + setting.key);
            if (setting.secret && !value.empty()) {
                m_heldSecrets.push_back(value);
                m_secrets.emplace_back(m_heldSecrets.back());
            }
            before.settings.emplace_back(setting.key, value);
        }
        m_chapBefore.push_back(std::move(before));
    }
    for (RecordSettings& settings : held) Wipe(settings);
    if (!m_check) {
        // One update with every setting: iscsiadm checks them all and writes the record once.
        const NodeUpdate update = SettingsUpdate(NodeLine(record) + " --op=update", prefix, changes, SettingForm::Long);
        std::string err;
        const int result = Run(update.command, update.shown, err);
        if (result != 0) return Fail(what, update.shown, result, err, steps.front(), nullptr, error);
    }
    for (KxAction& step : steps) m_recorder.Made(std::move(step));
    return true;
}

bool NodeSteps::SetStartup(const NodeRecord& record, const std::string& value, Fault& error) {
    return SetStartup(record, value, 0, error);
}

bool NodeSteps::SetStartup(const NodeRecord& record, const std::string& startup, int replacementTimeout, Fault& error) {
    // The boot's login matches node.conn[0].startup as well as node.startup: both get the value.
    const bool setStartup = !startup.empty() && (record.startup != startup ||
                                                 (!record.connStartup.empty() && record.connStartup != startup));
    const std::string timeout = replacementTimeout > 0 ? std::to_string(replacementTimeout) : std::string();
    const bool setTimeout = !timeout.empty() && record.replacementTimeout != timeout;
    if (!setStartup && !setTimeout) return true;
    const std::string what = std::string(setStartup ? "setting node.startup" : "setting the replacement timeout") +
                             " on the node record of " + At(record) + IfaceNote(record.iface);
    if (!Ready(what, record.target, error)) return false;
    std::vector<KxAction> steps;
    std::vector<NodeSetting> settings;
    if (setStartup) {
        steps.push_back(OnRecord(KxActionStartup, "set node.startup " + startup + " on ", record));
        steps.back().value = startup;
        settings.push_back({"startup", startup.c_str(), false});
        settings.push_back({"conn[0].startup", startup.c_str(), false});
    }
    if (setTimeout) {
        steps.push_back(OnRecord(KxActionReplacementTimeout,
                                 "set node.session.timeo.replacement_timeout " + timeout + " on ", record));
        steps.back().value = timeout;
        settings.push_back({"session.timeo.replacement_timeout", timeout.c_str(), false});
    }
    if (!m_check) {
        const NodeUpdate update =
            SettingsUpdate(NodeLine(record) + " --op=update", "node.", settings, SettingForm::Long);
        std::string err;
        const int result = Run(update.command, update.shown, err);
        if (result != 0) return Fail(what, update.shown, result, err, steps.front(), nullptr, error);
    }
    for (KxAction& step : steps) m_recorder.Made(std::move(step));
    return true;
}

bool NodeSteps::TakeBack(const NodeRecord& record, Fault& error) {
    const std::string what = "taking back the node record of " + At(record) + IfaceNote(record.iface);
    if (m_check) return true;
    if (!Ready(what, record.target, error)) return false;
    const std::string command = NodeLine(record, "-o delete");
    std::string err;
    const KxAction step = OnRecord(KxActionDeleteRecord, "take back node record ", record);
    const int result = Run(command, command, err);
    if (result != 0 && result != kIscsiadmNoObjects) return Fail(what, command, result, err, step, nullptr, error);
    // What this call set on the record went with it.
    for (const KxActionKind kind : {KxActionChap, KxActionMutualChap, KxActionStartup}) {
        m_recorder.TakenBack(kind, record.target, PortalText(record.portal), record.iface);
    }
    m_chapBefore.erase(std::remove_if(m_chapBefore.begin(), m_chapBefore.end(),
                                      [&](const ChapBefore& before) {
                                          return before.record.target == record.target &&
                                                 before.record.portal == record.portal &&
                                                 before.record.iface == record.iface;
                                      }),
                       m_chapBefore.end());
    m_recorder.TookBack(step);
    return true;
}

bool NodeSteps::RestoreChap(Fault& error, const std::function<bool(const NodeRecord&)>& inUse) {
    bool all = true;
    for (const ChapBefore& before : m_chapBefore) {
        const NodeRecord& record = before.record;
        if (inUse && inUse(record)) continue;
        const std::string what = "setting back CHAP on the node record of " + At(record) + IfaceNote(record.iface);
        Fault failed;
        if (!Ready(what, record.target, failed)) {
            if (all) error = failed;
            all = false;
            continue;
        }
        std::vector<NodeSetting> settings;
        for (const auto& [key, value] : before.settings) {
            settings.push_back({key.c_str(), value.c_str(), key.find("password") != std::string::npos});
        }
        const NodeUpdate update =
            SettingsUpdate(NodeLine(record) + " --op=update", "node.session.auth.", settings, SettingForm::Long);
        const KxAction step = OnRecord(KxActionChap, "take back CHAP on ", record);
        std::string err;
        const int result = Run(update.command, update.shown, err);
        // A record that this call made is gone with it: nothing to set back there.
        if (result != 0 && result != kIscsiadmNoObjects) {
            Fail(what, update.shown, result, err, step, nullptr, failed);
            if (all) error = failed;
            all = false;
            continue;
        }
        m_recorder.TakenBack(KxActionChap, record.target, PortalText(record.portal), record.iface);
        m_recorder.TakenBack(KxActionMutualChap, record.target, PortalText(record.portal), record.iface);
        m_recorder.TookBack(step);
    }
    m_chapBefore.clear();
    return all;
}

bool NodeSteps::LogOn(const NodeRecord& record, bool& already, Fault& error) {
    already = false;
    const std::string portal = PortalText(record.portal);
    const std::string what = "logon to target " + record.target + " through portal " + portal + IfaceNote(record.iface);
    if (!Ready(what, record.target, error)) return false;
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
    if (result == kIscsiadmNoObjects && !NoSuchIface(record.iface, error)) {
        error.message = "no node record of target " + record.target + " at portal " + portal + IfaceNote(record.iface) +
                        ": discover the portal first";
    }
    return false;
}

bool NodeSteps::Undo(const std::string& what, const KxAction& action, const std::string& command,
                     const std::string& none, const char* busy, Fault& error, int timeoutSeconds) {
    if (!Ready(what, action.target, error)) return false;
    if (!m_check) {
        std::string err;
        const int result = Run(command, command, err, timeoutSeconds);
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

bool NodeSteps::LogOff(const NodeRecord& record, Fault& error, int boundSeconds) {
    const std::string portal = PortalText(record.portal);
    const std::string iface = IfaceNote(record.iface);
    return Undo("logoff from target " + record.target + " through portal " + portal + iface,
                OnRecord(KxActionLogOff, "log off ", record), NodeLine(record) + " -u",
                "No session of [" + record.target + "] through [" + portal + "]" + iface + " to log off.", nullptr,
                error, boundSeconds);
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
