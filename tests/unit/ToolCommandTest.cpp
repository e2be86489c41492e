#include "KxToolCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"

namespace {

using kxiscsi::detail::AlreadyLoggedOn;
using kxiscsi::detail::QuoteArg;

TEST(QuoteArg, PlainValuesStayAsTheyAreOthersAreSingleQuoted) {
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    } rows[] = {
        {"portal with port", "192.0.2.10:3260", "192.0.2.10:3260"},
        {"iqn", "iqn.2026-12.test:vol1", "iqn.2026-12.test:vol1"},
        {"every plain character", "Az09@%+=:,./_-", "Az09@%+=:,./_-"},
        {"empty value is one empty argument", "", "''"},
        {"blank", "a b", "'a b'"},
        {"single quote", "it's", "'it'\\''s'"},
        {"only a quote", "'", "''\\'''"},
        {"semicolon", "127.0.0.1;touch /tmp/x", "'127.0.0.1;touch /tmp/x'"},
        {"command substitution", "$(id)", "'$(id)'"},
        {"backticks", "`id`", "'`id`'"},
        {"newline", "a\nb", "'a\nb'"},
        {"bracketed IPv6 portal", "[::1]:3260", "'[::1]:3260'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QuoteArg(row.value), row.expected);
    }
}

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
