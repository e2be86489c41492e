// The host's part of the examination: iscsid, the boot's logon and the initiator's name, and the
// readers of the service manager's answers they stand on.
#include <kxplatform/KxOsIdentity.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "KxDoctor.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

KxFinding Finding(const char* check, KxFindingVerdict verdict, std::string subject, std::string target,
                  std::string text, Next next) {
    KxFinding finding;
    finding.check = check;
    finding.verdict = verdict;
    finding.subject = std::move(subject);
    finding.target = std::move(target);
    finding.text = std::move(text);
    Fault step;
    SetNext(step, std::move(next));
    finding.hint = std::move(step.hint);
    finding.nextStep = std::move(step.nextStep);
    finding.nextStepArgs = std::move(step.nextStepArgs);
    return finding;
}

namespace {

bool Hex(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool Digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string IscsiNameProblem(const std::string& name, bool* upper) {
    if (upper != nullptr) *upper = false;
    if (name.size() > 223) return "it is longer than 223 bytes";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isupper(byte)) {
            if (upper != nullptr) *upper = true;
            continue;
        }
        if (!std::isalnum(byte) && c != '.' && c != '-' && c != ':')
            return "it holds " + kxtk::shownText(std::string(1, c)) +
                   ", which no iSCSI name has (letters, digits, '.', '-' and ':' only)";
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (kxtk::startsWith(lower, "eui.")) {
        return lower.size() == 20 && Hex(lower.substr(4)) ? "" : "an eui. name has 16 hexadecimal digits";
    }
    if (kxtk::startsWith(lower, "naa.")) {
        const std::string digits = lower.substr(4);
        return (digits.size() == 16 || digits.size() == 32) && Hex(digits)
                   ? ""
                   : "a naa. name has 16 or 32 hexadecimal digits";
    }
    if (!kxtk::startsWith(lower, "iqn.")) return "it begins with none of iqn., eui. and naa.";
    // iqn.YYYY-MM.reversed.domain[:anything]
    const std::string_view rest = std::string_view(lower).substr(4);
    if (rest.size() < 8 || !Digits(rest.substr(0, 4)) || rest[4] != '-' || !Digits(rest.substr(5, 2)) ||
        rest.substr(5, 2) < "01" || rest.substr(5, 2) > "12")
        return "an iqn. name goes on with the year and month its naming authority took the domain (iqn.YYYY-MM.)";
    if (rest[7] != '.') return "an iqn. name has a '.' after its date";
    const std::string_view authority =
        rest.substr(8, rest.find(':') == std::string_view::npos ? std::string_view::npos : rest.find(':') - 8);
    if (authority.empty() || authority.front() == '.' || authority.back() == '.' ||
        authority.find("..") != std::string_view::npos || authority.find(':') != std::string_view::npos)
        return "an iqn. name has the naming authority's domain name, reversed, after its date (iqn.YYYY-MM.com.example)";
    return "";
}

ServiceManager HostServiceManager() {
    ServiceManager manager;
    manager.running = KxHostConfig::systemdRuns();
    detectOSType();
    // Release 7 brought systemd; a host that systemd runs is one of its whatever it says.
    manager.systemd = manager.running || g_iOsVersion >= 7;
    return manager;
}

std::string UnitFileState(LineSink& log, const std::string& unit) {
    std::string out;
    std::string err;
    const int result = RunTool(log, std::string(kSystemctl) + " is-enabled " + unit, out, err);
    const std::string word(kxtk::trim(out.substr(0, out.find('\n'))));
    if (!word.empty()) return word;
    // systemd before 250 says so on stderr only: "Failed to get unit file state for X: No such
    // file or directory"; newer ones print "not-found".
    if (result != 0 && err.find("No such file") != std::string::npos) return "not-found";
    return "";
}

std::string UnitActiveState(LineSink& log, const std::string& unit) {
    std::string out;
    std::string err;
    RunTool(log, std::string(kSystemctl) + " is-active " + unit, out, err);
    return std::string(kxtk::trim(out.substr(0, out.find('\n'))));
}

bool StartsAtBoot(const std::string& state) {
    // "static" and "indirect" units start only when another pulls them in; "generated" ones (an
    // init script under systemd) as their generator wants them.
    return state == "enabled" || state == "enabled-runtime" || state == "generated";
}

char SysvRunlevel(LineSink& log) {
    std::string out;
    std::string err;
    if (ToolPresent(log, kRunlevel) && RunTool(log, kRunlevel, out, err) == 0) {
        // "N 3": the previous runlevel, then the current one.
        const std::string_view answer = kxtk::trim(out);
        if (!answer.empty() && std::isdigit(static_cast<unsigned char>(answer.back()))) return answer.back();
    }
    return '3';
}

bool SysvEnabled(LineSink& log, const std::string& service, char level, bool& known) {
    known = false;
    std::string out;
    std::string err;
    if (RunTool(log, std::string(kChkconfig) + " --list " + service, out, err) != 0) return false;
    // "iscsi          \t0:off\t1:off\t2:off\t3:on\t4:on\t5:on\t6:off"
    const std::string on = std::string(1, level) + ":on";
    const std::string off = std::string(1, level) + ":off";
    known = out.find(on) != std::string::npos || out.find(off) != std::string::npos;
    return out.find(on) != std::string::npos;
}

namespace {

const char* const kInitiatorFile = "/etc/iscsi/initiatorname.iscsi";

// How many of the records start automatically, and how many of those are of a target with a
// session now (a volume in use that a reboot would not bring back).
struct AutomaticRecords {
    int all = 0;
    std::vector<std::string> attachedTargets;
};

AutomaticRecords CountAutomatic(const DoctorFacts& facts) {
    AutomaticRecords counted;
    for (const NodeRecord& record : facts.allRecords) {
        if (record.startup != "automatic") continue;
        ++counted.all;
        const bool attached = std::any_of(facts.allSessions.begin(), facts.allSessions.end(),
                                          [&](const KxIscsiSession& s) { return s.target == record.target; });
        if (attached && std::find(counted.attachedTargets.begin(), counted.attachedTargets.end(), record.target) ==
                            counted.attachedTargets.end())
            counted.attachedTargets.push_back(record.target);
    }
    return counted;
}

// The init scripts as chkconfig has them in the current runlevel, asked once.
struct SysvScripts {
    bool iscsid = false;
    bool iscsidKnown = false;
    bool iscsi = false;
    bool iscsiKnown = false;
};

SysvScripts ReadSysvScripts(LineSink& log) {
    SysvScripts scripts;
    const char level = SysvRunlevel(log);
    scripts.iscsid = SysvEnabled(log, "iscsid", level, scripts.iscsidKnown);
    scripts.iscsi = SysvEnabled(log, "iscsi", level, scripts.iscsiKnown);
    return scripts;
}

void IscsidRuns(LineSink& log, const DoctorFacts& facts, const ServiceManager& manager,
                std::vector<KxFinding>& findings) {
    const bool systemd = manager.systemd && manager.running;
    const Next start{"doctor-iscsid-start",
                     {systemd ? "systemctl start iscsid.socket iscsid.service" : "service iscsid start",
                      systemd ? "journalctl -u iscsid" : "/var/log/messages"}};
    if (KxStorageTree::processRunning("iscsid")) {
        findings.push_back(Finding("iscsid", KxFindingOk, "iscsid", "", "iscsid runs"));
        return;
    }
    std::string service;
    if (systemd) {
        if (UnitActiveState(log, "iscsid.socket") == "active") {
            findings.push_back(Finding("iscsid", KxFindingOk, "iscsid", "",
                                       "iscsid does not run yet; iscsid.socket listens and starts it at the first "
                                       "request"));
            return;
        }
        service = UnitActiveState(log, "iscsid.service");
    }
    const std::string state = service.empty() ? "" : " (iscsid.service is " + service + ")";
    if (!facts.allSessions.empty()) {
        findings.push_back(Finding("iscsid", KxFindingCritical, "iscsid", "",
                                   "iscsid does not run" + state + ", and " + std::to_string(facts.allSessions.size()) +
                                       " sessions have no daemon to recover them: a broken connection is never "
                                       "logged on again, and no logon or logoff can be made",
                                   start));
        return;
    }
    findings.push_back(Finding(
        "iscsid", KxFindingWarning, "iscsid", "",
        "iscsid does not run" + state + ": a logon starts it only as iscsid.startup in /etc/iscsi/iscsid.conf says",
        start));
}

void IscsidAtBoot(LineSink& log, const ServiceManager& manager, const SysvScripts& scripts,
                  std::vector<KxFinding>& findings) {
    if (!manager.systemd) {
        // The iscsi script starts iscsid itself before it logs on.
        const bool iscsid = scripts.iscsid;
        const bool iscsi = scripts.iscsi;
        const bool knownIscsid = scripts.iscsidKnown;
        const bool knownIscsi = scripts.iscsiKnown;
        if (iscsid || iscsi) {
            findings.push_back(Finding(
                "iscsid-boot", KxFindingOk, "iscsid", "",
                std::string("iscsid starts at boot: the ") + (iscsid ? "iscsid" : "iscsi") + " init script is on"));
        } else if (!knownIscsid && !knownIscsi) {
            findings.push_back(Finding("iscsid-boot", KxFindingWarning, "iscsid", "",
                                       "chkconfig knows neither the iscsid nor the iscsi init script: iscsid may "
                                       "not start at boot",
                                       {"doctor-enable", {"chkconfig iscsid on"}}));
        } else {
            findings.push_back(Finding("iscsid-boot", KxFindingWarning, "iscsid", "",
                                       "iscsid does not start at boot: neither the iscsid nor the iscsi init script "
                                       "is on in this runlevel",
                                       {"doctor-enable", {"chkconfig iscsid on"}}));
        }
        return;
    }
    const std::string socket = UnitFileState(log, "iscsid.socket");
    const std::string service = UnitFileState(log, "iscsid.service");
    if (service == "masked") {
        findings.push_back(Finding("iscsid-boot", KxFindingCritical, "iscsid", "",
                                   "iscsid.service is masked: neither the boot nor a logon can start iscsid",
                                   {"doctor-unmask", {"systemctl unmask iscsid.service"}}));
        return;
    }
    if (StartsAtBoot(socket) || StartsAtBoot(service)) {
        findings.push_back(
            Finding("iscsid-boot", KxFindingOk, "iscsid", "",
                    "iscsid starts at boot: " + std::string(StartsAtBoot(socket) ? "iscsid.socket" : "iscsid.service") +
                        " is enabled"));
        return;
    }
    if (socket.empty() && service.empty()) {
        findings.push_back(Finding("iscsid-boot", KxFindingWarning, "iscsid", "",
                                   "systemctl could not say whether iscsid.socket or iscsid.service is enabled",
                                   {"doctor-enable", {"systemctl enable --now iscsid.socket"}}));
        return;
    }
    findings.push_back(Finding("iscsid-boot", KxFindingWarning, "iscsid", "",
                               "iscsid does not start at boot: iscsid.socket is " +
                                   (socket.empty() ? std::string("of unknown state") : socket) +
                                   " and iscsid.service " + (service.empty() ? std::string("unknown") : service) +
                                   " (the boot's logon then depends on iscsiadm starting it, as iscsid.startup in "
                                   "/etc/iscsi/iscsid.conf says)",
                               {"doctor-enable", {"systemctl enable --now iscsid.socket"}}));
}

void BootLogin(LineSink& log, const DoctorFacts& facts, const ServiceManager& manager, const SysvScripts& scripts,
               std::vector<KxFinding>& findings) {
    std::string unit;    // the unit or script that logs on at boot, where one is enabled
    std::string states;  // what was asked, for the text where none is
    std::string enable;  // the command that enables it
    bool masked = false;
    if (manager.systemd) {
        // Red Hat's iscsi.service; Debian's open-iscsi.service, whose alias iscsi.service is; the
        // iscsi-starter.service of the newer Red Hat releases, which starts iscsi.service where
        // node records exist.
        for (const char* name : {"iscsi.service", "open-iscsi.service", "iscsi-starter.service"}) {
            const std::string state = UnitFileState(log, name);
            if (state == "alias" || state == "not-found" || state.empty()) continue;
            if (StartsAtBoot(state)) {
                unit = name;
                break;
            }
            masked = masked || state == "masked";
            if (enable.empty())
                enable = std::string(state == "masked" ? "systemctl unmask " : "systemctl enable ") + name;
            states += std::string(states.empty() ? "" : ", ") + name + " is " + state;
        }
        if (enable.empty()) enable = "systemctl enable iscsi.service";
    } else {
        if (scripts.iscsi) unit = "the iscsi init script";
        states = scripts.iscsiKnown ? "the iscsi init script is off in this runlevel"
                                    : "chkconfig does not know the iscsi init script";
        enable = "chkconfig iscsi on";
    }
    if (!unit.empty()) {
        findings.push_back(Finding("boot-login", KxFindingOk, "boot login", "",
                                   unit + " is enabled: the boot logs on to the records with node.startup automatic"));
        return;
    }
    const Next next{masked ? "doctor-unmask" : "doctor-enable", {enable}};
    const std::string off =
        "the boot logs on to no record (" + (states.empty() ? std::string("no unit answered") : states) + ")";
    if (!facts.recordsRead) {
        findings.push_back(Finding("boot-login", KxFindingWarning, "boot login", "",
                                   off + ", and the node records could not be read to tell whether one should", next));
        return;
    }
    const AutomaticRecords automatic = CountAutomatic(facts);
    if (automatic.all == 0) {
        findings.push_back(Finding("boot-login", KxFindingOk, "boot login", "",
                                   off + "; no record has node.startup automatic, so none is missed"));
    } else if (!automatic.attachedTargets.empty()) {
        findings.push_back(Finding("boot-login", KxFindingCritical, "boot login", "",
                                   off + ": after a reboot " + kxtk::join(automatic.attachedTargets, ", ") +
                                       " is not logged on again, though its records have node.startup automatic",
                                   next));
    } else {
        findings.push_back(
            Finding("boot-login", KxFindingWarning, "boot login", "",
                    off + ", though " + std::to_string(automatic.all) + " records have node.startup automatic", next));
    }
}

void InitiatorName(std::vector<std::string>& names, std::vector<KxFinding>& findings) {
    const int error = KxHostConfig::initiatorNames(names);
    if (error == ENOENT) {
        findings.push_back(Finding(
            "initiator-name", KxFindingCritical, kInitiatorFile, "",
            std::string(kInitiatorFile) + " is missing: iscsid has no name to log on with, and every logon fails",
            {"doctor-initiator-name-make"}));
        return;
    }
    if (error != 0) {
        findings.push_back(Finding("initiator-name", KxFindingCritical, kInitiatorFile, "",
                                   std::string(kInitiatorFile) + " cannot be read: " + kxtk::errnoText(error),
                                   {"doctor-initiator-name-make"}));
        return;
    }
    if (names.empty()) {
        findings.push_back(
            Finding("initiator-name", KxFindingCritical, kInitiatorFile, "",
                    std::string(kInitiatorFile) + " sets no InitiatorName: iscsid has no name to log on with",
                    {"doctor-initiator-name-make"}));
        return;
    }
    const std::string& name = names.front();
    bool upper = false;
    const std::string problem = IscsiNameProblem(name, &upper);
    if (!problem.empty()) {
        findings.push_back(Finding(
            "initiator-name", KxFindingCritical, kInitiatorFile, "",
            "InitiatorName " + name + " is no iSCSI name: " + problem + "; targets refuse or misplace its logons",
            {"doctor-initiator-name-fix", {problem}}));
        return;
    }
    if (names.size() > 1) {
        findings.push_back(Finding("initiator-name", KxFindingWarning, kInitiatorFile, "",
                                   std::string(kInitiatorFile) + " sets " + std::to_string(names.size()) + " names (" +
                                       kxtk::join(names, ", ") + "): iscsid takes the first, " + name,
                                   {"doctor-initiator-name-one", {name}}));
        return;
    }
    if (upper) {
        findings.push_back(Finding("initiator-name", KxFindingWarning, kInitiatorFile, "",
                                   "InitiatorName " + name +
                                       " has upper-case letters: iSCSI names are compared in lower case, which not "
                                       "every target's access list does",
                                   {"doctor-initiator-name-fix", {"in lower case"}}));
        return;
    }
    findings.push_back(Finding("initiator-name", KxFindingOk, kInitiatorFile, "", "InitiatorName " + name));
}

}  // namespace

std::vector<KxFinding> HostFindings(LineSink& log, const DoctorFacts& facts, std::vector<std::string>& names) {
    std::vector<KxFinding> findings;
    const ServiceManager manager = HostServiceManager();
    const bool managerPresent = manager.systemd ? ToolPresent(log, kSystemctl) : ToolPresent(log, kChkconfig);
    IscsidRuns(log, facts, manager, findings);
    if (managerPresent) {
        const SysvScripts scripts = manager.systemd ? SysvScripts() : ReadSysvScripts(log);
        IscsidAtBoot(log, manager, scripts, findings);
        BootLogin(log, facts, manager, scripts, findings);
    } else {
        const std::string tool = manager.systemd ? kSystemctl : kChkconfig;
        findings.push_back(Finding("boot-login", KxFindingWarning, "boot login", "",
                                   tool + " is missing: what starts at boot cannot be told"));
    }
    InitiatorName(names, findings);
    return findings;
}

}  // namespace detail
}  // namespace kxiscsi
