// The table of next steps: every row findable by its one id, each column worded for its reader,
// and the blanks filled.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxtk/KxNextSteps.h"

namespace {

TEST(KxNextSteps, EachRowHasOneIdAndWordsForEachReader) {
    std::set<std::string> ids;
    // kxiscsi's flags that a module option stands for: the modules' words never name them.
    const char* const flags[] = {"--chap",    "--discovery-chap", "--all-portals", "--iface",
                                 "--startup", "--wait",           "--delete",      "--force"};
    for (const kxtk::NextStep& row : kxtk::kNextSteps) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(ids.insert(row.id).second) << "an id names one row";
        EXPECT_EQ(kxtk::findNextStep(row.id), &row);
        const std::string neutral = row.neutral;
        ASSERT_FALSE(neutral.empty());
        // Words for any host name no command or flag of kxiscsi's.
        EXPECT_EQ(neutral.find("kxiscsi"), std::string::npos);
        EXPECT_EQ(neutral.find(" --"), std::string::npos);
        EXPECT_EQ(neutral.find("(--"), std::string::npos);
        const std::string module = kxtk::moduleWords(row);
        for (const char* flag : flags) EXPECT_EQ(module.find(flag), std::string::npos) << flag;
        // A column that is given says something other than the one it falls back on.
        if (row.kxiscsi != nullptr) {
            EXPECT_NE(std::string(row.kxiscsi), neutral);
        }
        if (row.module != nullptr) {
            EXPECT_NE(std::string(row.module), kxtk::kxiscsiWords(row));
        }
    }
    EXPECT_EQ(kxtk::findNextStep("no-such-step"), nullptr);
    EXPECT_EQ(kxtk::findNextStep(""), nullptr);
}

TEST(KxNextSteps, FillBlanks) {
    struct Row {
        const char* name;
        const char* words;
        std::vector<std::string> args;
        std::string expected;
    };
    const Row rows[] = {
        {"one blank", "the portal offers {1}", {"iqn.x, iqn.y"}, "the portal offers iqn.x, iqn.y"},
        {"a blank twice", "remove {1} only while {1} is free", {"/l"}, "remove /l only while /l is free"},
        {"two blanks", "{2} before {1}", {"a", "b"}, "b before a"},
        {"a blank without its argument is left out", "status {1} shows", {}, "status  shows"},
        {"braces that are no blank stay", "{0} {x} {10} {1", {"a"}, "{0} {x} {10} {1"},
        {"an argument is not read for blanks", "{1}", {"{1}{2}"}, "{1}{2}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::fillBlanks(row.words, row.args), row.expected);
    }
}

}  // namespace
