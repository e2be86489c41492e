// A failed run as the host's record keeps it and the plug-in's failure line of that run: the line
// names the run's command exactly as the record shows it ("Failed to run COMMAND: TEXT"), which
// is how kxiscsi finds the words iscsiadm wrote for the run whose exit status it explains.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxplatform/KxProcess.h>

#include "FakeHost.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;

const char* const kPortal = "192.0.2.10:3260";
const char* const kIqn = "iqn.2026-12.test:vol1";
const std::string kBase = "/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p 192.0.2.10:3260";

class FailureLineTest : public plugintest::ObjectTest {};

TEST_F(FailureLineTest, TheFailureLineNamesTheRunAsTheRecordShowsIt) {
    KxISCSI& iscsi = object;
    std::list<std::string> devices;
    struct Row {
        const char* name;
        std::vector<std::string> succeeding;  // runs that succeed before the one that fails
        std::function<int()> call;
        bool first;  // the first failure says why (a report with a fallback), else the last
    };
    const std::vector<Row> rows = {
        {"discovery", {}, [&] { return iscsi.RefreshiSCSITargetPortal(kPortal); }, false},
        {"logon", {}, [&] { return iscsi.LogOnToiSCSITarget(kPortal, kIqn); }, false},
        {"a value that needs quoting", {}, [&] { return iscsi.LogOnToiSCSITarget(kPortal, "iqn.x:it's a b"); }, false},
        {"logoff", {}, [&] { return iscsi.LogOffFromiSCSITarget(kPortal, kIqn); }, false},
        {"deletion", {}, [&] { return object.DeleteiSCSIIQNFromiSCSIAdmDb(kPortal, kIqn); }, false},
        {"the CHAP password's update, its password left out of both",
         {kBase + " --op=update --name=node.session.auth.authmethod --value=CHAP",
          kBase + " --op=update --name=node.session.auth.username --value=user"},
         [&] { return iscsi.LogOnToiSCSITargetUsingCHAP(kPortal, kIqn, "user", "S3ntinel pw"); },
         false},
        {"the session report", {}, [&] { return iscsi.GetPhysicalDevicesForTargetIQN(kIqn, devices); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Host& h = Host::get();
        for (const std::string& command : row.succeeding) h.expectRun(command, 0);
        h.unscriptedResult = 6;
        const unsigned long long mark = KxProcess::runMark();
        EXPECT_EQ(row.call(), 0);
        const std::optional<KxRunRecord> run = KxProcess::failedRun(mark, "/sbin/iscsiadm", row.first);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->result, 6);
        std::vector<std::string> failures;
        for (const auto& record : h.log) {
            if (record.level == -1 && record.text.rfind("Failed to run ", 0) == 0) failures.push_back(record.text);
        }
        ASSERT_FALSE(failures.empty());
        const std::string& line = row.first ? failures.front() : failures.back();
        EXPECT_EQ(line.rfind("Failed to run " + run->command + ": fakehost: unexpected command", 0), 0)
            << "the line: " << line << "\nthe record: " << run->command;
        EXPECT_EQ(run->command.find("S3ntinel"), std::string::npos);
    }
}

}  // namespace
