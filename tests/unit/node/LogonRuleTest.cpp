#include "KxLogonRule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kxiscsi::detail::AlreadyLoggedOn;

TEST(AlreadyLoggedOn, KnowsTheOldAndCurrentInitiatorTexts) {
    struct Row {
        const char* name;
        std::string err;
        bool expected;
    } rows[] = {
        {"old open-iscsi", "iscsiadm: initiator reported error (15 - already exists)", true},
        {"current open-iscsi", "iscsiadm: initiator reported error (15 - session exists)", true},
        {"iscsiadm's own check",
         "iscsiadm: default: 1 session requested, but 1 already present.\niscsiadm: Could not log into all portals",
         true},
        {"phrase later in the text", "initiator reported error (8 - x)\nlater: already exists", true},
        {"already exists only before the initiator phrase",
         "already exists\niscsiadm: initiator reported error (24 - iSCSI login failed)", false},
        {"already present before requested, but", "1 already present; 1 session requested, but", false},
        {"only the initiator phrase", "iscsiadm: initiator reported error (24 - authorization failure)", false},
        {"only already exists", "already exists", false},
        {"other case", "Initiator Reported Error (15 - Already Exists)", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AlreadyLoggedOn(row.err), row.expected);
    }
}

}  // namespace
