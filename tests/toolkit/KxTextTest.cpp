// Trimming, prefixes, joining and the quoting of a value as one word of a command line.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kxtk/KxText.h"

namespace {

TEST(KxText, Trim) {
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view front, back;
        std::string_view expected;
    };
    const std::string_view b = kxtk::kBlanks;
    const Row rows[] = {
        {"blanks both ends", "  a b\r\n", b, b, "a b"},
        {"nothing to take", "a", b, b, "a"},
        {"all blank", " \t\r\n", b, b, ""},
        {"empty", "", b, b, ""},
        {"inner blanks stay", "a \t b", b, b, "a \t b"},
        {"a line of a record: CR at the back only", "\r key = v \r", " \t", " \t\r", "\r key = v"},
        {"a sentence: its full stops go, only at the back", " .x..\n", " \t\n", " \t\n.", ".x"},
        {"nothing but full stops", "...", " \t\n", " \t\n.", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::trimBack(kxtk::trimFront(row.text, row.front), row.back), row.expected);
        if (row.front == row.back) {
            EXPECT_EQ(kxtk::trim(row.text, row.front), row.expected);
        }
    }
    EXPECT_EQ(kxtk::trimFront("  a  "), "a  ");
    EXPECT_EQ(kxtk::trimBack("  a  "), "  a");
}

TEST(KxText, StartsAndEndsWith) {
    EXPECT_TRUE(kxtk::startsWith("session12", "session"));
    EXPECT_TRUE(kxtk::startsWith("x", ""));
    EXPECT_FALSE(kxtk::startsWith("sess", "session"));
    EXPECT_FALSE(kxtk::startsWith("Session1", "session"));
    EXPECT_TRUE(kxtk::endsWith("a.conf", ".conf"));
    EXPECT_FALSE(kxtk::endsWith("conf", ".conf"));
    EXPECT_TRUE(kxtk::endsWith("", ""));
}

TEST(KxText, ForEachLine) {
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } rows[] = {
        {"", {}}, {"a", {"a"}}, {"a\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"\n", {""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<std::string> lines;
        kxtk::forEachLine(row.text, [&lines](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, row.lines);
    }
}

TEST(KxText, Join) {
    struct Row {
        const char* name;
        std::vector<std::string> items;
        const char* separator;
        std::string expected;
    };
    const Row rows[] = {
        {"none", {}, ", ", ""},
        {"one", {"sda"}, ", ", "sda"},
        {"three", {"sda", "sdb", "sdc"}, ", ", "sda, sdb, sdc"},
        {"an empty item keeps its place", {"", "a", ""}, ",", ",a,"},
        {"the blank", {"held", "by", "dm-0"}, " ", "held by dm-0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::join(row.items, row.separator), row.expected);
    }
    EXPECT_EQ(kxtk::join(std::vector<std::string>{"a", "b"}), "a b");
    EXPECT_EQ(kxtk::join(std::vector<std::string_view>{"a", "b"}, "/"), "a/b");
    const char* const words[] = {"-m", "node"};
    EXPECT_EQ(kxtk::join(words), "-m node");
}

TEST(KxText, QuoteWord) {
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    };
    const Row rows[] = {
        {"a portal stays plain", "192.0.2.10:3260", "192.0.2.10:3260"},
        {"a target name stays plain", "iqn.2001-04.com.example:storage.disk1", "iqn.2001-04.com.example:storage.disk1"},
        {"every plain character", "AZaz09@%+=:,./_-", "AZaz09@%+=:,./_-"},
        {"empty is quoted, so it stays a word", "", "''"},
        {"a blank", "a b", "'a b'"},
        {"a single quote", "it's", "'it'\\''s'"},
        {"only a quote", "'", "''\\'''"},
        {"shell words stay inside", "$(reboot);`x`", "'$(reboot);`x`'"},
        {"a newline", "a\nb", "'a\nb'"},
        {"a byte above ASCII", "caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::quoteWord(row.value), row.expected);
        EXPECT_EQ(kxtk::isPlainWord(row.value), row.expected == row.value);
    }
}

// Text from sysfs and the tools reaches a terminal with its control characters spelled out.
TEST(KxText, ShownText) {
    struct Row {
        const char* name;
        std::string text;
        std::string keep;
        std::string shown;
    };
    const Row rows[] = {
        {"plain text stays", "LOGGED_IN /dev/sdb", "", "LOGGED_IN /dev/sdb"},
        // Regression: a session state holding ESC cleared the screen in rescan's note.
        {"ESC", "FAILED\x1b[2J", "", "FAILED\\x1b[2J"},
        {"a NUL as the failure lines show it", std::string("a\0b", 3), "", "a\\0b"},
        {"tab, line break, carriage return", "a\tb\nc\rd", "", "a\\tb\\nc\\rd"},
        {"DEL and BEL", "\x7f\x07", "", "\\x7f\\x07"},
        {"line breaks and tabs kept where asked", "a\n\tb\x1b", "\n\t", "a\n\tb\\x1b"},
        {"UTF-8 stays", "d\xc3\xa9j\xc3\xa0", "", "d\xc3\xa9j\xc3\xa0"},
        {"a backslash stays", "a\\b", "", "a\\b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::shownText(row.text, row.keep), row.shown);
    }
}

TEST(KxText, EditDistanceAndNearestWord) {
    struct Row {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    const Row rows[] = {
        {"status", "status", 0},  {"stauts", "status", 1},
        {"statu", "status", 1},   {"sttaus", "status", 1},
        {"stts", "status", 2},    {"", "abc", 3},
        {"abc", "", 3},           {"command_timout", "command_timeout", 1},
        {"kitten", "sitting", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " " + row.b);
        EXPECT_EQ(kxtk::editDistance(row.a, row.b), row.distance);
        EXPECT_EQ(kxtk::editDistance(row.b, row.a), row.distance);
    }
    const std::vector<std::string> commands = {"status", "target", "detach", "attach"};
    EXPECT_EQ(kxtk::nearestWord("stauts", commands, 2), "status");
    EXPECT_EQ(kxtk::nearestWord("atach", commands, 2), "attach");
    EXPECT_EQ(kxtk::nearestWord("frobnicate", commands, 2), "");
    EXPECT_EQ(kxtk::nearestWord("xtatus", commands, 0), "");
}

}  // namespace
