// The sink every routine writes its lines through: what reaches the host log, and that a line of a
// level the sink does not take is never composed.
#include "KxLineSink.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "FakeHost.h"

namespace {

using kxiscsi::detail::HostLogSink;
using kxiscsi::detail::LineSink;

TEST(HostLogSink, WritesTextAsItIsUnderTheTagWithOrWithoutTheLoggingValue) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string text;
        std::string logged;
    } rows[] = {
        {"plain text", "Running [/sbin/iscsiadm -m session -P3]", "Running [/sbin/iscsiadm -m session -P3]"},
        {"per cent signs are data, never a format", "100% %s %n %d", "100% %s %n %d"},
        {"empty text", "", ""},
        {"a NUL byte ends the text, as the %s of a C string would", "before\0after"s, "before"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        EvDebug context(nullptr);
        HostLogSink worker(context, "Worker");
        HostLogSink member(context, "Member", 0x8000000000000001ULL);
        worker.line(-1, row.text);
        member.line(0, row.text);
        ASSERT_EQ(h.log.size(), 2u);
        EXPECT_EQ(h.log[0].tag, "Worker");
        EXPECT_EQ(h.log[0].level, -1);
        EXPECT_FALSE(h.log[0].hasLogging);
        EXPECT_EQ(h.log[0].text, row.logged);
        EXPECT_EQ(h.log[1].tag, "Member");
        EXPECT_EQ(h.log[1].level, 0);
        EXPECT_TRUE(h.log[1].hasLogging);
        EXPECT_EQ(h.log[1].logging, static_cast<long long>(0x8000000000000001ULL));
        EXPECT_EQ(h.log[1].text, row.logged);
    }
}

// A sink that takes only failure lines and records what it is handed.
class FailuresOnly final : public LineSink {
public:
    bool enabled(int level) const override { return level <= -1; }
    void line(int level, std::string_view text) override {
        lines.push_back(std::to_string(level) + " " + std::string(text));
    }
    std::vector<std::string> lines;
};

TEST(LineSink, ComposesOnlyTheLinesOfLevelsItTakes) {
    FailuresOnly sink;
    sink.Log(0, "progress %d", 1);
    sink.Log(-1, "failure %s [%d]", "text", 2);
    EXPECT_EQ(sink.lines, std::vector<std::string>{"-1 failure text [2]"});
    EXPECT_FALSE(kxiscsi::detail::NoLines().enabled(-1));
}

}  // namespace
