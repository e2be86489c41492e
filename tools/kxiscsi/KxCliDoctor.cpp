// doctor: the plug-in's examination of the host and its volumes (KxExamineHost), one line per
// finding with its verdict and the next step, after a summary line a monitoring system reads:
//
//   ISCSI DOCTOR CRITICAL - 1 critical (fstab), 7 ok | ok=7 warning=0 critical=1
//   critical  fstab iqn.x: /srv/vol1 (/etc/fstab line 2) has no _netdev: ...; next step: add ...
//
// The exit status is health's: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN, for every way it ends.
#include <algorithm>
#include <string>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliExplain.h"
#include "KxCliOptions.h"
#include "KxCliPluginApi.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

const char* verdictWord(KxFindingVerdict verdict) {
    switch (verdict) {
    case KxFindingOk:
        return "ok";
    case KxFindingWarning:
        return "warning";
    case KxFindingCritical:
        break;
    }
    return "critical";
}

int statusOf(KxFindingVerdict verdict) {
    switch (verdict) {
    case KxFindingOk:
        return kHealthOk;
    case KxFindingWarning:
        return kHealthWarning;
    case KxFindingCritical:
        break;
    }
    return kHealthCritical;
}

nlohmann::json orNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

Outcome runDoctor(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const Answer<KxDoctorReport> answer = plugin.examine(iqn);
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    const KxDoctorReport& report = answer.report;
    Outcome outcome;
    // An examination that could not read everything fails with why, and shows what it found.
    takeReport(answer, outcome);
    outcome.notes = report.notes;
    int worst = report.ok ? kHealthOk : kHealthUnknown;
    int counts[3] = {0, 0, 0};  // by verdict
    std::vector<std::string> checks[3];
    std::vector<std::string> lines;
    nlohmann::json list = nlohmann::json::array();
    for (const KxFinding& finding : report.findings) {
        const int status = statusOf(finding.verdict);
        if (weight(status) > weight(worst)) worst = status;
        ++counts[finding.verdict];
        const std::string name = finding.check + (finding.target.empty() ? "" : " " + finding.target);
        if (std::find(checks[finding.verdict].begin(), checks[finding.verdict].end(), finding.check) ==
            checks[finding.verdict].end())
            checks[finding.verdict].push_back(finding.check);
        // kxiscsi's words for the row the plug-in names, else the plug-in's own.
        const Advice advice = adviceFor(finding.hint, finding.nextStep, finding.nextStepArgs);
        std::string line = std::string(verdictWord(finding.verdict)) +
                           std::string(10 - std::string(verdictWord(finding.verdict)).size(), ' ') + name + ": " +
                           finding.text;
        if (!advice.hint.empty()) line += "; next step: " + advice.hint;
        lines.push_back(line);
        list.push_back({{"check", finding.check},
                        {"verdict", verdictWord(finding.verdict)},
                        {"subject", finding.subject},
                        {"target", orNull(finding.target)},
                        {"text", finding.text},
                        {"hint", orNull(advice.hint)},
                        {"hint_id", orNull(advice.id)},
                        {"module_hint", orNull(advice.moduleHint.empty() ? advice.hint : advice.moduleHint)}});
    }
    std::vector<std::string> parts;
    if (!report.ok) parts.push_back("not examined whole: " + report.error.message);
    for (KxFindingVerdict verdict : {KxFindingCritical, KxFindingWarning}) {
        if (counts[verdict] == 0) continue;
        parts.push_back(std::to_string(counts[verdict]) + " " + verdictWord(verdict) + " (" +
                        kxtk::join(checks[verdict], ", ") + ")");
    }
    parts.push_back(std::to_string(counts[KxFindingOk]) + " ok");
    const std::string summary = kxtk::join(parts, ", ");
    const std::string perf = "ok=" + std::to_string(counts[KxFindingOk]) +
                             " warning=" + std::to_string(counts[KxFindingWarning]) +
                             " critical=" + std::to_string(counts[KxFindingCritical]);
    outcome.lines.push_back(monitoringHead(inv) + " " + statusName(worst) + " - " + summary + " | " + perf);
    outcome.lines.insert(outcome.lines.end(), lines.begin(), lines.end());
    outcome.fields = {{"status", statusName(worst)},
                      {"summary", summary},
                      {"initiator_names", report.initiatorNames},
                      {"initiator_name", report.initiatorNames.empty() ? nlohmann::json(nullptr)
                                                                       : nlohmann::json(report.initiatorNames.front())},
                      {"findings", list}};
    outcome.exitStatus = worst;
    return outcome;
}

}  // namespace kxcli
