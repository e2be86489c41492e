// status with the paths and verdicts of a plug-in of 1.3, and health: its summary line, a line per
// volume, and the exit status of a monitoring check for every way a run ends.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The volume's verdict, its paths with their states and the map's counts follow the sessions;
// a record shows its iface and a node.conn[0].startup that differs, and the plug-in's note why.
TEST_F(KxiscsiProgram, StatusShowsEachPathAndTheVerdict) {
    const Result r = run({"status"}, {{"KXFAKE_VERDICT", "degraded"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(operationCalls(), "KxGetVolumeStatusEx []\n");
    EXPECT_THAT(r.out,
                HasSubstr("Volumes:\n"
                          "  " +
                          kIqn +
                          "  degraded  1 of 2 paths active: 1 of 2 paths carries no I/O: /dev/sdc "
                          "(session 4 FAILED, disk blocked)\n"
                          "      /dev/sdb  5:0:0:1  session 3  192.0.2.10:3260  iface default  LOGGED_IN  running  "
                          "mpatha active\n"
                          "      /dev/sdc  6:0:0:1  session 4  192.0.2.11:3260  iface default  FAILED  blocked  "
                          "mpatha failed  (no I/O)\n"
                          "      map mpatha  /dev/mapper/mpatha  1 active, 1 failed\n"
                          "Node records:\n"
                          "  " +
                          kIqn +
                          "  192.0.2.10:3260,1  iface eth1-a  startup manual  node.conn[0].startup "
                          "automatic\n"));
    const nlohmann::json object = nlohmann::json::parse(run({"--json", "status"}, {{"KXFAKE_VERDICT", "failed"}}).out);
    const nlohmann::json& volume = object["volumes"][0];
    EXPECT_EQ(volume["verdict"], "failed");
    EXPECT_EQ(volume["paths"][1], nlohmann::json({{"device", "/dev/sdc"},
                                                  {"hctl", "6:0:0:1"},
                                                  {"sid", 4},
                                                  {"portal", "192.0.2.11:3260"},
                                                  {"iface", "default"},
                                                  {"session_state", "FAILED"},
                                                  {"disk_state", "blocked"},
                                                  {"map", "mpatha"},
                                                  {"map_state", "failed"},
                                                  {"active", false}}));
    EXPECT_EQ(volume["maps"][0], nlohmann::json({{"name", "mpatha"},
                                                 {"device", "/dev/dm-0"},
                                                 {"path", "/dev/mapper/mpatha"},
                                                 {"active_paths", 0},
                                                 {"failed_paths", 2},
                                                 {"queueing", true}}));
    EXPECT_EQ(object["records"][0]["conn_startup"], "automatic");
    EXPECT_EQ(volume["boot"], false);
    EXPECT_EQ(volume["boot_why"], nullptr);

    // A volume the host runs from says so after its verdict, with why, and in JSON.
    const std::string why = "/dev/sdb carries / (the root file system, on /dev/mapper/rhel-root)";
    EXPECT_THAT(run({"status"}, {{"KXFAKE_BOOT", why}}).out,
                HasSubstr("  " + kIqn + "  healthy  2 of 2 paths active  boot (" + why + ")\n"));
    const nlohmann::json boot = nlohmann::json::parse(run({"--json", "status"}, {{"KXFAKE_BOOT", why}}).out);
    EXPECT_EQ(boot["volumes"][0]["boot"], true);
    EXPECT_EQ(boot["volumes"][0]["boot_why"], why);

    // A status that could not list the records shows the sessions and verdicts it read, not
    // "Node records: none".
    const Result failed = run({"status"}, {{"KXFAKE_RESULT", "0"}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.out, HasSubstr("Volumes:\n"));
    EXPECT_THAT(failed.out, Not(HasSubstr("Node records")));
    const nlohmann::json partial = nlohmann::json::parse(run({"--json", "status"}, {{"KXFAKE_RESULT", "0"}}).out);
    EXPECT_TRUE(partial.contains("volumes"));
    EXPECT_FALSE(partial.contains("records"));
}

// health's exit status is the verdict's, as a monitoring check's, also where it cannot tell.
TEST_F(KxiscsiProgram, HealthExitsAsAMonitoringCheck) {
    const std::string perf = " | healthy=";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::string plugin;
        int status;
        std::string first;  // stdout's first line
        std::string json;   // "status"
    } rows[] = {
        {"healthy",
         {"health"},
         {},
         FAKE_PLUGIN,
         0,
         "ISCSI OK - 1 healthy | healthy=1 degraded=0 failed=0 unknown=0",
         "OK"},
        {"degraded",
         {"health"},
         {{"KXFAKE_VERDICT", "degraded"}},
         FAKE_PLUGIN,
         1,
         "ISCSI WARNING - 1 degraded (" + kIqn + ") | healthy=0 degraded=1 failed=0 unknown=0",
         "WARNING"},
        {"failed",
         {"health", kIqn},
         {{"KXFAKE_VERDICT", "failed"}},
         FAKE_PLUGIN,
         2,
         "ISCSI CRITICAL - 1 failed (" + kIqn + ") | healthy=0 degraded=0 failed=1 unknown=0",
         "CRITICAL"},
        {"a target without a disk",
         {"health"},
         {{"KXFAKE_VERDICT", "unknown"}},
         FAKE_PLUGIN,
         3,
         "ISCSI UNKNOWN - 1 unknown (" + kIqn + ") | healthy=0 degraded=0 failed=0 unknown=1",
         "UNKNOWN"},
        {"no volume at all",
         {"health"},
         {{"KXFAKE_VOLUMES", "0"}},
         FAKE_PLUGIN,
         0,
         "ISCSI OK - no iSCSI volume on this host | healthy=0 degraded=0 failed=0 unknown=0",
         "OK"},
        {"a target asked for without a session",
         {"health", kIqn},
         {{"KXFAKE_VOLUMES", "0"}},
         FAKE_PLUGIN,
         2,
         "ISCSI CRITICAL - 1 failed (" + kIqn + ") | healthy=0 degraded=0 failed=1 unknown=0",
         "CRITICAL"},
        // The records could not be read; the verdicts come from sysfs and stand.
        {"records unreadable",
         {"health"},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_VERDICT", "degraded"}},
         FAKE_PLUGIN,
         1,
         "ISCSI WARNING - 1 degraded (" + kIqn + ") | healthy=0 degraded=1 failed=0 unknown=0",
         "WARNING"},
        {"a usage error", {"health", kIqn, "--wait", "3"}, {}, FAKE_PLUGIN, 3, "ISCSI UNKNOWN - ", "UNKNOWN"},
        {"a plug-in of 1.2",
         {"health"},
         {},
         FAKE_PLUGIN_12,
         3,
         "ISCSI UNKNOWN - the plug-in " + std::string(FAKE_PLUGIN_12) +
             " is older than KXISCSI_1.3, which health needs",
         "UNKNOWN"},
        {"a plug-in that does not load",
         {"health"},
         {},
         "/nonexistent/libKxISCSI.so.1",
         3,
         "ISCSI UNKNOWN - ",
         "UNKNOWN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_plugin = row.plugin;
        const Result r = run(row.args, row.env);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_THAT(r.out.substr(0, r.out.find('\n')), StartsWith(row.first));
        std::vector<std::string> json = row.args;
        json.insert(json.begin(), "--json");
        const Result j = run(json, row.env);
        EXPECT_EQ(j.status, row.status);
        const nlohmann::json object = nlohmann::json::parse(j.out, nullptr, false);
        EXPECT_EQ(object.value("status", ""), row.json) << j.out;
        // "ok": a verdict was reached; a run that could not judge has none, and its error.
        const bool judged = r.out.find(perf) != std::string::npos;
        EXPECT_EQ(object["ok"], judged);
        EXPECT_EQ(object.contains("error"), !judged);
    }
    m_plugin = FAKE_PLUGIN;
    const Result degraded = run({"health"}, {{"KXFAKE_VERDICT", "degraded"}});
    EXPECT_THAT(degraded.out, HasSubstr("\n" + kIqn +
                                        " degraded: 1 of 2 paths active; 1 of 2 paths carries no I/O: "
                                        "/dev/sdc (session 4 FAILED, disk blocked)\n"));
}

// health --format prometheus: the same judgement as metrics that promtool's check passes (it
// parses them and lints their names and help), in every state, and the exit status of the check.
TEST_F(KxiscsiProgram, HealthAsPrometheusMetrics) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package; scripts/install-deps.sh)";
    struct Row {
        const char* name;
        Env env;
        std::string plugin;
        int status;
        std::vector<std::string> samples;  // lines the metrics hold
    } rows[] = {
        {"healthy",
         {},
         FAKE_PLUGIN,
         0,
         {"kxiscsi_health_status 0", "kxiscsi_volume_status{target=\"" + kIqn + "\"} 0",
          "kxiscsi_session_up{target=\"" + kIqn +
              "\",portal=\"192.0.2.10:3260\",iface=\"default\",sid=\"3\",state=\"LOGGED_IN\"} 1",
          "kxiscsi_map_active_paths{target=\"" + kIqn + "\",map=\"mpatha\"} 2"}},
        {"degraded",
         {{"KXFAKE_VERDICT", "degraded"}},
         FAKE_PLUGIN,
         1,
         {"kxiscsi_health_status 1", "kxiscsi_volume_active_paths{target=\"" + kIqn + "\"} 1",
          "kxiscsi_path_active{target=\"" + kIqn +
              "\",portal=\"192.0.2.11:3260\",iface=\"default\",device=\"/dev/sdc\",map=\"mpatha\"} 0",
          "kxiscsi_map_failed_paths{target=\"" + kIqn + "\",map=\"mpatha\"} 1"}},
        {"failed, the map queueing",
         {{"KXFAKE_VERDICT", "failed"}},
         FAKE_PLUGIN,
         2,
         {"kxiscsi_health_status 2", "kxiscsi_volume_status{target=\"" + kIqn + "\"} 2",
          "kxiscsi_map_queueing{target=\"" + kIqn + "\",map=\"mpatha\"} 1"}},
        {"a target without a disk",
         {{"KXFAKE_VERDICT", "unknown"}},
         FAKE_PLUGIN,
         3,
         {"kxiscsi_health_status 3", "kxiscsi_volume_paths{target=\"" + kIqn + "\"} 0"}},
        {"no volume", {{"KXFAKE_VOLUMES", "0"}}, FAKE_PLUGIN, 0, {"kxiscsi_health_status 0"}},
        // What cannot judge still answers the collector, with the status alone.
        {"a plug-in that does not load", {}, "/nonexistent/libKxISCSI.so.1", 3, {"kxiscsi_health_status 3"}},
        {"a plug-in of 1.2", {}, FAKE_PLUGIN_12, 3, {"kxiscsi_health_status 3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_plugin = row.plugin;
        const Result r = run({"health", "--format", "prometheus"}, row.env);
        EXPECT_EQ(r.status, row.status) << r.err;
        for (const std::string& sample : row.samples) EXPECT_THAT(r.out, HasSubstr("\n" + sample + "\n"));
        const std::string file = path("metrics.prom");
        std::ofstream(file) << r.out;
        EXPECT_EQ(std::system(("promtool check metrics <" + file + " >" + path("promtool.out") + " 2>&1").c_str()), 0)
            << r.out << [&] {
                   std::ifstream in(path("promtool.out"));
                   return std::string(std::istreambuf_iterator<char>(in), {});
               }();
    }
    m_plugin = FAKE_PLUGIN;
    const Result both = run({"--json", "health", "--format", "prometheus"});
    EXPECT_EQ(both.status, 3) << "two ways to print is a usage error, UNKNOWN for health";
    const Result bad = run({"health", "--format", "yaml"});
    EXPECT_EQ(bad.status, 3);
    EXPECT_THAT(bad.err, HasSubstr("\"yaml\" is neither text nor prometheus"));
}

}  // namespace
}  // namespace programtest
