// A host's watch over its thread's log records: what it keeps back is not written until it says
// so, watches nest, and other threads are never watched.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.h"
#include "kxplatform/EvDebug.h"
#include "kxplatform/EvDebugWatch.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Keeps back every record whose message holds `word`, and logs a line of its own when it does.
class KeepBack : public EvDebugWatch {
public:
    explicit KeepBack(std::string word) : m_word(std::move(word)) {}
    bool seen(const EvDebugRecord& record) override {
        messages.push_back(record.message);
        if (record.message.find(m_word) == std::string::npos) return true;
        kept.push_back(record);
        EvEvent log;
        log.DebugLvl("Watch", -1, "kept back: %s", record.message.c_str());
        return false;
    }
    std::vector<std::string> messages;
    std::vector<EvDebugRecord> kept;

private:
    std::string m_word;
};

class EvDebugWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        EvDebug::setThreshold(0);
        EvDebugFileInstance::setDefault(&sink);
    }
    void TearDown() override {
        EvDebugFileInstance::setDefault(nullptr);
        EvDebug::setThreshold(-1);
    }
    void log(const char* message, int level = -1) {
        EvEvent context;
        context.DebugLvl("Test", level, "%s", message);
    }

    TempDir dir;
    const std::string path = dir.file("kx.log");
    EvDebugFileInstance sink{path.c_str()};
};

TEST_F(EvDebugWatchTest, KeptBackUntilWrittenAndSeenOnlyWhileAlive) {
    {
        KeepBack watch("hold");
        log("first");
        log("hold this\n.");
        log("filtered out by the threshold", 2);
        EXPECT_THAT(watch.messages, ElementsAre("first", "hold this\n.")) << "a filtered record is never formatted";
        ASSERT_EQ(watch.kept.size(), 1u);
        EXPECT_EQ(watch.kept[0].level, -1);
        EXPECT_EQ(watch.kept[0].tag, "Test");
        const std::string text = readFile(path);
        EXPECT_THAT(text, HasSubstr("Test first"));
        EXPECT_THAT(text, Not(HasSubstr("Test hold this")));
        EXPECT_THAT(text, HasSubstr("Watch kept back: hold this")) << "what the watch logs itself goes out";
        EvDebugWatch::write(watch.kept[0]);
        EXPECT_THAT(readFile(path), HasSubstr("-1 Test hold this\n    .\n")) << "written later, as it was";
    }
    log("hold after the watch");
    EXPECT_THAT(readFile(path), HasSubstr("Test hold after the watch"));
}

TEST_F(EvDebugWatchTest, WatchesNestAndStayOnTheirThread) {
    KeepBack outer("one");
    {
        KeepBack inner("two");
        log("one");
        log("two");
        EXPECT_THAT(inner.messages, ElementsAre("one", "two"));
        EXPECT_TRUE(outer.messages.empty()) << "the newest watch sees the records";
        std::thread([this] { log("two, from another thread"); }).join();
        EXPECT_EQ(inner.messages.size(), 2u);
    }
    log("one again");
    EXPECT_THAT(outer.messages, ElementsAre("one again"));
    const std::string text = readFile(path);
    EXPECT_THAT(text, HasSubstr("Test one\n"));
    EXPECT_THAT(text, Not(HasSubstr("Test two\n")));
    EXPECT_THAT(text, HasSubstr("Test two, from another thread"));
    EXPECT_THAT(text, Not(HasSubstr("Test one again")));
}

// Keeps back the records whose message holds `word` and hands every other one on to the watch
// around it, now or when it lets the kept ones go.
class Forwarding : public EvDebugWatch {
public:
    explicit Forwarding(std::string word) : m_word(std::move(word)) {}
    bool seen(const EvDebugRecord& record) override {
        if (record.message.find(m_word) == std::string::npos) return forward(record);
        kept.push_back(record);
        return false;
    }
    void letGo() {
        for (const EvDebugRecord& record : kept)
            if (forward(record)) write(record);
        kept.clear();
    }
    std::vector<EvDebugRecord> kept;

private:
    std::string m_word;
};

TEST_F(EvDebugWatchTest, AWatchHandsOnWhatItDoesNotKeepToTheOneAroundIt) {
    {
        KeepBack outer("one");
        Forwarding inner("two");
        log("one");
        log("two");
        log("three");
        EXPECT_THAT(outer.messages, ElementsAre("one", "three")) << "the inner watch kept only its own";
        EXPECT_EQ(inner.kept.size(), 1u);
        inner.letGo();
        EXPECT_THAT(outer.messages, ElementsAre("one", "three", "two")) << "let go through the outer watch";
    }
    const std::string text = readFile(path);
    EXPECT_THAT(text, Not(HasSubstr("Test one\n"))) << "the outer watch kept it back";
    EXPECT_THAT(text, HasSubstr("Test two\n"));
    EXPECT_THAT(text, HasSubstr("Test three\n"));
    EXPECT_THAT(text, HasSubstr("Watch kept back: one")) << "what the outer watch logs itself goes out";

    // With no watch around it, a forwarded record is written at once.
    {
        Forwarding alone("never");
        log("alone");
    }
    EXPECT_THAT(readFile(path), HasSubstr("Test alone\n"));
}

}  // namespace
