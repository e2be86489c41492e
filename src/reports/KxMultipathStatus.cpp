#include "KxMultipathStatus.h"

#include <algorithm>

#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

// The words of a line, one at a time, with whole numbers read strictly.
class Words {
public:
    explicit Words(std::string_view line) : m_rest(line) {}

    bool Next(std::string_view& word) {
        m_rest = kxtk::trimFront(m_rest, " \t");
        if (m_rest.empty()) return false;
        const size_t end = std::min(m_rest.find_first_of(" \t"), m_rest.size());
        word = m_rest.substr(0, end);
        m_rest.remove_prefix(end);
        return true;
    }

    bool Number(unsigned& value) {
        std::string_view word;
        if (!Next(word)) return false;
        const auto read = kxtk::decimal<unsigned>(word, {kxtk::Extent::Whole, false, 9});
        if (!read) return false;
        value = *read;
        return true;
    }

    bool Skip(unsigned count) {
        std::string_view word;
        for (unsigned i = 0; i < count; ++i) {
            if (!Next(word)) return false;
        }
        return true;
    }

private:
    std::string_view m_rest;
};

// The part of a status line after "multipath": feature status (queue_io and the count of
// pg_init; newer kernels add the queue mode), hardware handler status, then each priority group
// ("A", "D" or "E", its status arguments, its paths and their selector arguments) with each path
// "MAJOR:MINOR A|F FAIL_COUNT" and the path selector's own words.
bool ReadMultipath(Words& words, MultipathStatus& status) {
    unsigned features = 0;
    if (!words.Number(features)) return false;
    if (features > 0) {
        unsigned queueIo = 0;
        if (!words.Number(queueIo) || !words.Skip(features - 1)) return false;
        status.queueIo = queueIo != 0;
    }
    unsigned handler = 0;
    unsigned groups = 0;
    unsigned current = 0;
    if (!words.Number(handler) || !words.Skip(handler) || !words.Number(groups) || !words.Number(current)) return false;
    for (unsigned g = 0; g < groups; ++g) {
        std::string_view state;
        unsigned groupArgs = 0;
        unsigned paths = 0;
        unsigned selectorArgs = 0;
        if (!words.Next(state) || !words.Number(groupArgs) || !words.Skip(groupArgs) || !words.Number(paths) ||
            !words.Number(selectorArgs)) {
            return false;
        }
        for (unsigned p = 0; p < paths; ++p) {
            MultipathPathStatus path;
            std::string_view dev;
            std::string_view mark;
            unsigned failures = 0;
            if (!words.Next(dev) || !words.Next(mark) || !words.Number(failures) || !words.Skip(selectorArgs)) {
                return false;
            }
            if (dev.find(':') == std::string_view::npos || (mark != "A" && mark != "F")) return false;
            path.dev = std::string(dev);
            path.active = mark == "A";
            path.failures = static_cast<int>(failures);
            status.paths.push_back(std::move(path));
        }
    }
    return true;
}

}  // namespace

int MultipathStatus::activePaths() const {
    return static_cast<int>(
        std::count_if(paths.begin(), paths.end(), [](const MultipathPathStatus& p) { return p.active; }));
}

std::vector<MultipathStatus> ParseMultipathStatus(std::string_view text) {
    std::vector<MultipathStatus> maps;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        std::string_view line = kxtk::trim(whole, " \t\r");
        MultipathStatus status;
        // "NAME: " leads where dmsetup lists several maps; a map's name holds no blank.
        const size_t colon = line.find(": ");
        if (colon != std::string_view::npos && line.substr(0, colon).find_first_of(" \t") == std::string_view::npos) {
            status.name = std::string(line.substr(0, colon));
            line.remove_prefix(colon + 2);
        }
        Words words(line);
        std::string_view start;
        std::string_view length;
        std::string_view type;
        if (!words.Next(start) || !words.Next(length) || !words.Next(type) || type != "multipath") return;
        if (!ReadMultipath(words, status)) return;
        const bool known = std::any_of(maps.begin(), maps.end(), [&](const MultipathStatus& m) {
            return !status.name.empty() && m.name == status.name;
        });
        if (!known) maps.push_back(std::move(status));
    });
    return maps;
}

std::vector<std::string> MapsQueueingWithoutPath(std::string_view table) {
    std::vector<std::string> names;
    kxtk::forEachLine(table, [&](std::string_view whole) {
        std::string_view line = kxtk::trim(whole, " \t\r");
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) return;
        const std::string name(line.substr(0, colon));
        Words words(line.substr(colon + 2));
        std::string_view start;
        std::string_view length;
        std::string_view type;
        unsigned features = 0;
        if (!words.Next(start) || !words.Next(length) || !words.Next(type) || type != "multipath" ||
            !words.Number(features)) {
            return;
        }
        for (unsigned i = 0; i < features; ++i) {
            std::string_view feature;
            if (!words.Next(feature)) return;
            if (feature == "queue_if_no_path") {
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
                return;
            }
        }
    });
    return names;
}

}  // namespace detail
}  // namespace kxiscsi
