// health: each volume's verdict as a monitoring system takes it. The first line of stdout is the
// summary ("ISCSI WARNING - 1 degraded (iqn.x), 1 healthy | healthy=1 degraded=1 failed=0
// unknown=0"), a line per volume follows, and the exit status is the verdict's: 0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN, for every way the run ends.
#include <string>
#include <utility>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliOptions.h"
#include "KxCliPluginApi.h"
#include "kxiscsi/KxVolume.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

int statusOf(KxVerdict verdict) {
    switch (verdict) {
    case KxVerdictHealthy:
        return kHealthOk;
    case KxVerdictDegraded:
        return kHealthWarning;
    case KxVerdictFailed:
        return kHealthCritical;
    case KxVerdictUnknown:
        break;
    }
    return kHealthUnknown;
}

// A label's value in the text exposition format: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text) {
    std::string value;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            value += '\\';
            value += c;
        } else if (c == '\n') {
            value += "\\n";
        } else {
            value += c;
        }
    }
    return value;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

// The metrics of one family: its HELP and TYPE lines, then a sample per labelled value.
class Family {
public:
    Family(std::vector<std::string>& lines, const char* name, const char* help) : m_lines(lines), m_name(name) {
        lines.push_back(std::string("# HELP ") + name + " " + help);
        lines.push_back(std::string("# TYPE ") + name + " gauge");
    }
    void sample(const Labels& labels, long long value) {
        std::string line = m_name;
        if (!labels.empty()) {
            line += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) line += ',';
                line += std::string(labels[i].first) + "=\"" + labelValue(labels[i].second) + '"';
            }
            line += '}';
        }
        m_lines.push_back(line + " " + std::to_string(value));
    }

private:
    std::vector<std::string>& m_lines;
    std::string m_name;
};

void statusMetric(std::vector<std::string>& lines, int status) {
    Family(lines, "kxiscsi_health_status",
           "The health check's status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (as its exit status).")
        .sample({}, status);
}

// The verdicts, the sessions, the paths and the maps as metrics (Prometheus' text exposition
// format, which node_exporter's textfile collector reads), by target, portal, iface and map.
std::vector<std::string> prometheusLines(int status, const std::vector<KxVolumeHealth>& volumes,
                                         const std::vector<KxVolumeSession>& sessions) {
    std::vector<std::string> lines;
    statusMetric(lines, status);
    Family verdict(lines, "kxiscsi_volume_status",
                   "Each volume's verdict: 0 healthy, 1 degraded, 2 failed, 3 unknown.");
    for (const KxVolumeHealth& volume : volumes) verdict.sample({{"target", volume.target}}, volume.verdict);
    Family paths(lines, "kxiscsi_volume_paths", "Each volume's paths: its disks, one through each session.");
    for (const KxVolumeHealth& volume : volumes)
        paths.sample({{"target", volume.target}}, static_cast<long long>(volume.paths.size()));
    Family active(lines, "kxiscsi_volume_active_paths", "Each volume's paths that carry I/O.");
    for (const KxVolumeHealth& volume : volumes) active.sample({{"target", volume.target}}, activePaths(volume));
    // A session's iface is its paths'; the kernel keeps it, the status's sessions do not.
    Family up(lines, "kxiscsi_session_up", "Whether each session is logged in (1) or not (0); state is the kernel's.");
    for (const KxVolumeSession& session : sessions) {
        std::string iface;
        for (const KxVolumeHealth& volume : volumes)
            for (const KxPath& path : volume.paths)
                if (path.sid == session.sid && !path.iface.empty()) iface = path.iface;
        up.sample({{"target", session.target},
                   {"portal", session.portal},
                   {"iface", iface},
                   {"sid", std::to_string(session.sid)},
                   {"state", session.state}},
                  session.state == "LOGGED_IN" ? 1 : 0);
    }
    Family path(lines, "kxiscsi_path_active", "Whether each path (a disk through one session) carries I/O.");
    for (const KxVolumeHealth& volume : volumes)
        for (const KxPath& p : volume.paths)
            path.sample({{"target", volume.target},
                         {"portal", p.portal},
                         {"iface", p.iface},
                         {"device", p.device},
                         {"map", p.map}},
                        p.active ? 1 : 0);
    Family mapActive(lines, "kxiscsi_map_active_paths",
                     "Each multipath map's paths that device-mapper sends I/O down.");
    for (const KxVolumeHealth& volume : volumes)
        for (const KxMapHealth& map : volume.maps)
            mapActive.sample({{"target", volume.target}, {"map", map.name}}, map.activePaths);
    Family mapFailed(lines, "kxiscsi_map_failed_paths", "Each multipath map's failed paths.");
    for (const KxVolumeHealth& volume : volumes)
        for (const KxMapHealth& map : volume.maps)
            mapFailed.sample({{"target", volume.target}, {"map", map.name}}, map.failedPaths);
    Family queueing(lines, "kxiscsi_map_queueing",
                    "Whether each multipath map holds what is written until a path returns (1) or not (0).");
    for (const KxVolumeHealth& volume : volumes)
        for (const KxMapHealth& map : volume.maps)
            queueing.sample({{"target", volume.target}, {"map", map.name}}, map.queueing ? 1 : 0);
    return lines;
}

// An UNKNOWN answer: why, as the first line and in JSON; as metrics, the status alone.
void unknown(const Invocation& inv, Outcome& outcome, const std::string& why) {
    if (inv.command == "health" && inv.format == "prometheus") {
        outcome.lines = {"# kxiscsi health could not judge: " + why};
        statusMetric(outcome.lines, kHealthUnknown);
        outcome.exitStatus = kHealthUnknown;
        return;
    }
    outcome.lines.insert(outcome.lines.begin(), monitoringHead(inv) + " UNKNOWN - " + why);
    outcome.fields["status"] = statusName(kHealthUnknown);
    outcome.exitStatus = kHealthUnknown;
}

}  // namespace

std::string monitoringHead(const Invocation& inv) {
    return inv.command == "doctor" ? "ISCSI DOCTOR" : "ISCSI";
}

const char* statusName(int status) {
    switch (status) {
    case kHealthOk:
        return "OK";
    case kHealthWarning:
        return "WARNING";
    case kHealthCritical:
        return "CRITICAL";
    default:
        break;
    }
    return "UNKNOWN";
}

int weight(int status) {
    switch (status) {
    case kHealthCritical:
        return 3;
    case kHealthWarning:
        return 2;
    case kHealthUnknown:
        return 1;
    default:
        break;
    }
    return 0;
}

Outcome runHealth(const Invocation& inv, PluginApi& plugin, const Secrets&) {
    const std::string iqn = inv.operands.empty() ? std::string() : inv.operands[0];
    const Answer<KxStatusReport> answer = plugin.status(iqn);
    Outcome outcome;
    if (answer.served == Served::Missing) return Outcome::failed(kExitUnavailable, answer.report.error.message);
    if (answer.served == Served::Older) {
        return Outcome::failed(kExitUnavailable,
                               "the plug-in " + plugin.path() + " is older than KXISCSI_1.3, which health needs");
    }
    const KxStatusReport& s = answer.report;
    // The verdicts come from sysfs and device-mapper: a status that could not list the node records
    // still judged every volume.
    if (!s.sessionsRead) {
        takeReport(answer, outcome);
        return outcome;
    }
    outcome.notes = s.notes;
    std::vector<KxVolumeHealth> volumes = s.volumes;
    if (!iqn.empty() && volumes.empty()) {
        KxVolumeHealth missing;
        missing.target = iqn;
        missing.verdict = KxVerdictFailed;
        missing.why = "no session of the target: it is not attached";
        volumes.push_back(missing);
    }
    int worst = kHealthOk;
    int counts[4] = {0, 0, 0, 0};  // by verdict
    std::vector<std::string> named[4];
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::string> lines;
    for (const KxVolumeHealth& volume : volumes) {
        const int status = statusOf(volume.verdict);
        if (weight(status) > weight(worst)) worst = status;
        ++counts[volume.verdict];
        named[volume.verdict].push_back(volume.target);
        std::string line = volume.target + " " + verdictName(volume.verdict) + ": " +
                           std::to_string(activePaths(volume)) + " of " + std::to_string(volume.paths.size()) +
                           " paths active";
        if (!volume.why.empty()) line += "; " + volume.why;
        lines.push_back(line);
        list.push_back(volumeJson(volume));
    }
    std::vector<std::string> parts;
    for (KxVerdict verdict : {KxVerdictFailed, KxVerdictDegraded, KxVerdictUnknown}) {
        if (counts[verdict] == 0) continue;
        parts.push_back(std::to_string(counts[verdict]) + " " + verdictName(verdict) + " (" +
                        kxtk::join(named[verdict], ", ") + ")");
    }
    if (counts[KxVerdictHealthy] > 0) parts.push_back(std::to_string(counts[KxVerdictHealthy]) + " healthy");
    const std::string summary = volumes.empty() ? "no iSCSI volume on this host" : kxtk::join(parts, ", ");
    const std::string perf = "healthy=" + std::to_string(counts[KxVerdictHealthy]) +
                             " degraded=" + std::to_string(counts[KxVerdictDegraded]) +
                             " failed=" + std::to_string(counts[KxVerdictFailed]) +
                             " unknown=" + std::to_string(counts[KxVerdictUnknown]);
    outcome.lines.push_back(std::string("ISCSI ") + statusName(worst) + " - " + summary + " | " + perf);
    outcome.lines.insert(outcome.lines.end(), lines.begin(), lines.end());
    outcome.fields = {{"status", statusName(worst)}, {"summary", summary}, {"volumes", list}};
    outcome.exitStatus = worst;
    if (inv.format == "prometheus") outcome.lines = prometheusLines(worst, volumes, s.sessions);
    return outcome;
}

void settleHealth(const Invocation& inv, Outcome& outcome) {
    if (inv.command != "health" && inv.command != "doctor") return;
    if (outcome.stop.signal != 0) {
        unknown(inv, outcome, "stopped by a signal");
        return;
    }
    // A command that judged what it could read has its status already (a doctor whose records
    // could not be read, but found a file system that the next boot will not mount).
    if (outcome.status != kExitOk && outcome.exitStatus < 0) unknown(inv, outcome, outcome.failure.message);
}

}  // namespace kxcli
