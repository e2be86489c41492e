// device-mapper's multipath status lines as dmsetup prints them: each path's state, the maps that
// hold I/O back, the tables that queue without a path; and the lines that are not of the layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxMultipathStatus.h"

namespace {

using kxiscsi::detail::MapsQueueingWithoutPath;
using kxiscsi::detail::MultipathStatus;
using kxiscsi::detail::ParseMultipathStatus;

// "dev:A|F:failures" for each path of a map, for a readable expectation.
std::string Paths(const MultipathStatus& map) {
    std::string text;
    for (const auto& path : map.paths) {
        text += (text.empty() ? "" : " ") + path.dev + ":" + (path.active ? "A" : "F") + ":" +
                std::to_string(path.failures);
    }
    return text;
}

TEST(MultipathStatus, EachPathAsTheKernelSeesIt) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> paths;
        std::vector<bool> queueIo;
    } rows[] = {
        // service-time gives each path two selector words (in flight, relative throughput).
        {"two paths, one group, service-time",
         "mpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 2 8:16 A 0 0 1 8:32 A 0 0 1\n",
         {"mpatha"},
         {"8:16:A:0 8:32:A:0"},
         {false}},
        {"one path failed, with its count",
         "mpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 2 8:16 A 0 0 1 8:32 F 3 0 1\n",
         {"mpatha"},
         {"8:16:A:0 8:32:F:3"},
         {false}},
        {"no path left, I/O held back",
         "mpathb: 0 2097152 multipath 2 1 0 0 1 1 E 0 1 2 8:48 F 1 0 1\n",
         {"mpathb"},
         {"8:48:F:1"},
         {true}},
        {"two groups (failover), a selector of one word",
         "mpathc: 0 4096 multipath 2 0 0 0 2 1 A 0 1 1 8:64 A 0 1 E 0 1 1 8:80 A 0 1\n",
         {"mpathc"},
         {"8:64:A:0 8:80:A:0"},
         {false}},
        {"a hardware handler and a newer kernel's three feature words",
         "mpathd: 0 4096 multipath 3 0 0 1 1 alua 1 1 A 0 1 0 65:0 A 0\n",
         {"mpathd"},
         {"65:0:A:0"},
         {false}},
        {"a map's own status, without its name",
         "0 2097152 multipath 2 0 0 0 1 1 A 0 1 2 8:16 A 0 0 1\n",
         {""},
         {"8:16:A:0"},
         {false}},
        {"other targets and broken lines pass",
         "vg-lv: 0 2048 linear\nmpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 2 8:16 A 0\nno device\n"
         "mpathe: 0 2 multipath 2 0 0 0 1 1 A 0 1 0 8:16 X 0\n",
         {},
         {},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<MultipathStatus> maps = ParseMultipathStatus(row.text);
        ASSERT_EQ(maps.size(), row.names.size());
        for (size_t i = 0; i < maps.size(); ++i) {
            EXPECT_EQ(maps[i].name, row.names[i]);
            EXPECT_EQ(Paths(maps[i]), row.paths[i]);
            EXPECT_EQ(maps[i].queueIo, row.queueIo[i]);
        }
    }
    EXPECT_EQ(ParseMultipathStatus("mpatha: 0 2 multipath 2 0 0 0 1 1 A 0 2 2 8:16 A 0 0 1 8:32 F 1 0 1\n")
                  .front()
                  .activePaths(),
              1);
}

TEST(MultipathStatus, TablesThatQueueWithoutAPath) {
    const std::string table =
        "mpatha: 0 2097152 multipath 1 queue_if_no_path 0 1 1 service-time 0 2 2 8:16 1 1 8:32 1 1\n"
        "mpathb: 0 2097152 multipath 0 0 1 1 service-time 0 1 2 8:48 1 1\n"
        "mpathc: 0 2097152 multipath 3 queue_if_no_path queue_mode bio 1 alua 1 1 round-robin 0 1 1 8:64 1\n"
        "vg-lv: 0 2048 linear 253:0 0\n";
    EXPECT_EQ(MapsQueueingWithoutPath(table), (std::vector<std::string>{"mpatha", "mpathc"}));
}

}  // namespace
