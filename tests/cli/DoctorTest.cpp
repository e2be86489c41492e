// doctor: a line per finding with its verdict and kxiscsi's words for the next step, the summary
// line first, and health's exit statuses for every way a run ends.
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(KxiscsiProgram, DoctorExitsAsAMonitoringCheck) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::string plugin;
        int status;
        std::string first;  // stdout's first line
        std::string json;   // "status"
        bool ok;            // "ok": the examination ran whole
    } rows[] = {
        {"every finding ok",
         {"doctor"},
         {},
         FAKE_PLUGIN,
         0,
         "ISCSI DOCTOR OK - 3 ok | ok=3 warning=0 critical=0",
         "OK",
         true},
        {"a warning",
         {"doctor"},
         {{"KXFAKE_DOCTOR", "warning"}},
         FAKE_PLUGIN,
         1,
         "ISCSI DOCTOR WARNING - 1 warning (fstab), 2 ok | ok=2 warning=1 critical=0",
         "WARNING",
         true},
        {"a critical finding, one target",
         {"doctor", kIqn},
         {{"KXFAKE_DOCTOR", "critical"}},
         FAKE_PLUGIN,
         2,
         "ISCSI DOCTOR CRITICAL - 1 critical (fstab), 2 ok | ok=2 warning=0 critical=1",
         "CRITICAL",
         true},
        // The records could not be read: what was found and could not be is said, and no worse
        // finding than ok leaves it UNKNOWN.
        {"not examined whole",
         {"doctor"},
         {{"KXFAKE_RESULT", "0"}},
         FAKE_PLUGIN,
         3,
         "ISCSI DOCTOR UNKNOWN - not examined whole: cannot list the node records",
         "UNKNOWN",
         false},
        {"not examined whole, but a critical finding",
         {"doctor"},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_DOCTOR", "critical"}},
         FAKE_PLUGIN,
         2,
         "ISCSI DOCTOR CRITICAL - not examined whole: cannot list the node records",
         "CRITICAL",
         false},
        {"a usage error", {"doctor", kIqn, "--check"}, {}, FAKE_PLUGIN, 3, "ISCSI DOCTOR UNKNOWN - ", "UNKNOWN", false},
        {"a plug-in of 1.2",
         {"doctor"},
         {},
         FAKE_PLUGIN_12,
         3,
         "ISCSI DOCTOR UNKNOWN - the plug-in " + std::string(FAKE_PLUGIN_12) +
             " has no KxExamineHost, which doctor needs (it came with KXISCSI_1.3)",
         "UNKNOWN",
         false},
        {"a plug-in that does not load",
         {"doctor"},
         {},
         "/nonexistent/libKxISCSI.so.1",
         3,
         "ISCSI DOCTOR UNKNOWN - ",
         "UNKNOWN",
         false},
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
        EXPECT_EQ(object["ok"], row.ok);
        EXPECT_EQ(object.contains("error"), !row.ok);
    }
}

// Each finding on a line of its own, its next step in kxiscsi's words for the row the plug-in
// names (the plug-in's own words where it names none), and the same in JSON with the initiator's
// name.
TEST_F(KxiscsiProgram, DoctorFindingsAndTheirNextSteps) {
    const Result r = run({"doctor", kIqn}, {{"KXFAKE_DOCTOR", "warning"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(operationCalls(), "KxExamineHost [" + kIqn + "]\n");
    EXPECT_THAT(r.out, HasSubstr("\nok        iscsid: iscsid runs\n"
                                 "ok        initiator-name: InitiatorName iqn.1994-05.com.redhat:fake\n"
                                 "warning   fstab iqn.2001-05.com.example:disk1: /srv/vol1 (/etc/fstab line 3) has "
                                 "_netdev but no nofail; next step: add nofail to the options on line 3 of "
                                 "/etc/fstab (/srv/vol1), so that a boot without the target goes on\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("a neutral hint"))) << "the row's words, not the plug-in's";
    EXPECT_EQ(r.err, "") << "a finding is no failure";

    const nlohmann::json object = nlohmann::json::parse(
        run({"--json", "doctor"}, {{"KXFAKE_DOCTOR", "warning"}, {"KXFAKE_INITIATOR", "iqn.2026-12.com.example:h1"}})
            .out);
    EXPECT_EQ(object["initiator_name"], "iqn.2026-12.com.example:h1");
    EXPECT_EQ(object["initiator_names"], nlohmann::json::array({"iqn.2026-12.com.example:h1"}));
    ASSERT_EQ(object["findings"].size(), 3u);
    EXPECT_EQ(object["findings"][0], nlohmann::json({{"check", "iscsid"},
                                                     {"verdict", "ok"},
                                                     {"subject", "iscsid"},
                                                     {"target", nullptr},
                                                     {"text", "iscsid runs"},
                                                     {"hint", nullptr},
                                                     {"hint_id", nullptr},
                                                     {"module_hint", nullptr}}));
    const nlohmann::json& fstab = object["findings"][2];
    EXPECT_EQ(fstab["verdict"], "warning");
    EXPECT_EQ(fstab["target"], "iqn.2001-05.com.example:disk1");
    EXPECT_EQ(fstab["hint_id"], "doctor-fstab-nofail");
    EXPECT_THAT(fstab["hint"].get<std::string>(), HasSubstr("add nofail to the options on line 3"));
}

}  // namespace
}  // namespace programtest
