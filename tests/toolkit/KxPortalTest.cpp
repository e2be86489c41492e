// Portals: the readings of a portal's text (an administrator's, a session report's field, a -p
// value as iscsiadm takes it back), its text for a command line, and when two portals meet.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kxtk/KxPortal.h"

namespace {

using kxtk::parsePortal;
using kxtk::Portal;

TEST(KxPortal, ReadsEveryFormAnAdministratorOrIscsiadmWrites) {
    struct Row {
        const char* text;
        bool ok;
        std::string address;
        int port;
    } rows[] = {
        {"192.0.2.10", true, "192.0.2.10", 0},
        {"192.0.2.10:3260", true, "192.0.2.10", 3260},
        {"192.0.2.10:3260,1", true, "192.0.2.10", 3260},
        {"[2001:db8::10]", true, "2001:db8::10", 0},
        {"[2001:db8::10]:3261", true, "2001:db8::10", 3261},
        {"[2001:db8::10]:3260,4294967295", true, "2001:db8::10", 3260},
        {"2001:db8::10", true, "2001:db8::10", 0},
        {"san.example", true, "san.example", 0},
        {"", false, "", 0},
        {"[2001:db8::10", false, "", 0},
        {"[]:3260", false, "", 0},
        {"192.0.2.10:", false, "", 0},
        {"192.0.2.10:0", false, "", 0},
        {"192.0.2.10:65536", false, "", 0},
        {"192.0.2.10:32x0", false, "", 0},
        {"[2001:db8::10]3260", false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Portal portal;
        EXPECT_EQ(parsePortal(row.text, portal), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(portal.address, row.address);
        EXPECT_EQ(portal.port, row.port);
    }
    EXPECT_EQ(kxtk::portalText("2001:db8::10", 3260), "[2001:db8::10]:3260");
    EXPECT_EQ(kxtk::portalText("192.0.2.10", 3260), "192.0.2.10:3260");
    EXPECT_EQ(kxtk::portalText("192.0.2.10", 0), "192.0.2.10");
}

TEST(KxPortal, SameAddressInAnySpelling) {
    struct Row {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001", true},
        {"2001:DB8::10", "2001:db8:0:0::10", true},
        {"::ffff:192.0.2.30", "192.0.2.30", true},
        {"192.0.2.10", "192.0.2.100", false},
        {"192.0.2.1", "192.0.2.10", false},
        {"SAN.example", "san.EXAMPLE", true},
        {"san.example", "san.example.", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + row.b);
        EXPECT_EQ(kxtk::sameAddress(row.a, row.b), row.same);
    }
    Portal any;
    parsePortal("192.0.2.10", any);
    Portal exact;
    parsePortal("192.0.2.10:3261", exact);
    EXPECT_TRUE(kxtk::throughPortal(any, "192.0.2.10", 3260)) << "no port given: any port";
    EXPECT_FALSE(kxtk::throughPortal(exact, "192.0.2.10", 3260));
    EXPECT_TRUE(kxtk::throughPortal(any, Portal{"192.0.2.10", 3261}));
    EXPECT_TRUE(kxtk::throughPortal(Portal{"::1", 3260}, Portal{"0:0:0:0:0:0:0:1", 3260}));
    EXPECT_FALSE((Portal{"::1", 3260} == Portal{"0:0:0:0:0:0:0:1", 3260})) << "equal values are the same text";
}

// What a portal's text reads as a value, and what the value prints as, agree: a record's portal
// that is printed and read back is the same portal.
TEST(KxPortal, ItsTextReadsBackAsItself) {
    const Portal rows[] = {
        {"192.0.2.10", 3260},   {"192.0.2.10", 0},   {"2001:db8::10", 3260},
        {"fe80::1%eth0", 3260}, {"2001:db8::10", 0}, {"san.example", 860},
    };
    for (const Portal& row : rows) {
        const std::string text = kxtk::portalText(row);
        SCOPED_TRACE(text);
        Portal back;
        ASSERT_TRUE(parsePortal(text, back));
        EXPECT_EQ(back, row);
    }
}

TEST(KxPortal, AHostAddressIsANameOrAnIpAddressAlone) {
    const struct {
        const char* address;
        bool host;
    } rows[] = {
        {"192.0.2.10", true},    {"2001:db8::10", true}, {"fe80::1%eth0", true},
        {"san-1.example", true}, {"under_score", true},  {"", false},
        {"not a portal", false}, {"a;b", false},         {"$(touch x)", false},
        {"tab\there", false},    {"quote'd", false},     {"a/b", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(kxtk::isHostAddress(row.address), row.host);
    }
}

// A portal as an administrator gives one: only what can name a host passes, and the reason says
// what is wrong. Regression rows: each passed isHostAddress and reached iscsiadm.
TEST(KxPortal, APortalProblemSaysWhyItNamesNoHost) {
    const std::string shape = "is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT (PORT 1 to 65535)";
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> problem;
    };
    const Row rows[] = {
        {"IPv4", "192.0.2.10", std::nullopt},
        {"IPv4 and port", "192.0.2.10:3260", std::nullopt},
        {"IPv6 in brackets with port", "[2001:db8::10]:3260", std::nullopt},
        {"bare IPv6", "2001:db8::10", std::nullopt},
        {"IPv6 with its zone", "[fe80::1%eth0]:3260", std::nullopt},
        {"host name", "san-1.example:860", std::nullopt},
        {"a name with an underscore", "under_score", std::nullopt},
        {"the longest host name", std::string(253, 'a'), std::nullopt},
        {"empty", "", shape + ": it is empty"},
        {"a portal group tag", "192.0.2.10:3260,1", shape + ": a portal group tag (,TPGT) is a node record's"},
        {"port 0", "192.0.2.10:0", shape},
        {"a port past 65535", "192.0.2.10:99999", shape},
        {"70,000 letters", std::string(70000, 'a'),
         shape + ": its address is longer than a host name can be (253 characters)"},
        {"an option", "-l", shape + ": it begins with \"-\", as an option does"},
        {"a second port, read as IPv6", "192.0.2.10:3260:1",
         shape + ": 192.0.2.10:3260:1 holds colons but is no IPv6 address (one with a port is written [IPV6]:PORT)"},
        {"IPv4-mapped, which no -p form names", "::ffff:192.0.2.10",
         shape + ": ::ffff:192.0.2.10 holds colons but is no IPv6 address (one with a port is written [IPV6]:PORT)"},
        {"an empty zone", "fe80::1%",
         shape + ": fe80::1% holds colons but is no IPv6 address (one with a port is written [IPV6]:PORT)"},
        {"digits and dots, no IPv4 address", "300.1.1.1", shape + ": 300.1.1.1 is no IPv4 address"},
        {"three numbers", "10.1.1", shape + ": 10.1.1 is no IPv4 address"},
        {"shell characters", "x;y", shape + ": an address is a host name of letters, digits and .-_, or an IP address"},
        {"a blank", "x y", shape + ": an address is a host name of letters, digits and .-_, or an IP address"},
        {"a percent sign outside IPv6", "a%b",
         shape + ": an address is a host name of letters, digits and .-_, or an IP address"},
        {"a leading dot", ".example",
         shape + ": an address is a host name of letters, digits and .-_, or an IP address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::portalProblem(row.text), row.problem);
    }
}

// The session report's portal field, read as the address -p takes back.
TEST(KxPortal, TheAddressOfAReportField) {
    struct Row {
        const char* field;
        std::optional<std::string> address;
    } rows[] = {
        {"192.0.2.10:3260,1", "192.0.2.10"},
        {"192.0.2.10:3260", "192.0.2.10"},
        {"[2001:db8::1]:3260,1", "[2001:db8::1]"},
        {"2001:db8::1:3260,1", "[2001:db8::1]"},            // printed bare: the port after the last colon
        {"::ffff:192.0.2.30:3260,1", "::ffff:192.0.2.30"},  // kept as printed: no -p form names it
        {"192.0.2.10", std::nullopt},
        {":3260", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"[2001:db8::1]3260", std::nullopt},
        {"[]:3260", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(kxtk::portalAddress(row.field), row.address);
    }
}

// What iscsiadm's str_to_ipport reads back from a -p value as that address and nothing else.
TEST(KxPortal, AnAddressAsMinusP) {
    struct Row {
        const char* portal;
        bool takes;
    } rows[] = {
        {"192.0.2.10", true},
        {"san.example", true},
        {"san", true},
        {"[::1]", true},
        {"[fe80::1%eth0]", true},
        {"[2001:db8:30::40]", true},
        {"2001:db8:30::40", true},       // bare IPv6 without a port
        {"::ffff:192.0.2.30", false},    // split at its first colon: address "", port ":ffff..."
        {"[::ffff:192.0.2.30]", false},  // holds ".", so the brackets are not read
        {"192.0.2.10:3260", false},
        {"san:3260", false},  // one colon: NAME:PORT
        {"[::1]:3260", false},
        {"[::1", false},
        {"[]", false},
        {"192.0.2.10,1", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.portal);
        EXPECT_EQ(kxtk::iscsiadmTakesPortal(row.portal), row.takes);
    }
}

}  // namespace
