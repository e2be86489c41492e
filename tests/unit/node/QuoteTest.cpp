#include "KxQuote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
