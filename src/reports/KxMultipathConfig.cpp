#include "KxMultipathConfig.h"

#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

std::string Unquoted(std::string_view value) {
    value = kxtk::trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

}  // namespace

MultipathConfig ParseMultipathConfig(std::string_view text) {
    MultipathConfig config;
    // The path of section names from the top, "defaults" or "blacklist" then "device" and so on.
    std::vector<std::string> sections;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        const std::string_view line = kxtk::trim(whole);
        if (line.empty() || line.front() == '#') return;
        if (line == "}") {
            if (!sections.empty()) sections.pop_back();
            return;
        }
        if (line.back() == '{') {
            sections.emplace_back(kxtk::trim(line.substr(0, line.size() - 1)));
            if (sections.size() == 1 && sections.front() == "defaults") config.read = true;
            return;
        }
        if (sections.size() != 1) return;
        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos) return;
        const std::string_view key = line.substr(0, blank);
        const std::string value = Unquoted(line.substr(blank + 1));
        if (sections.front() == "defaults") {
            if (key == "find_multipaths") {
                config.findMultipaths = value;
            } else if (key == "fast_io_fail_tmo") {
                config.fastIoFailTmo = value;
            } else if (key == "no_path_retry") {
                config.noPathRetry = value;
            }
        } else if (sections.front() == "blacklist" && key == "wwid") {
            config.wwids.push_back(value);
        }
    });
    return config;
}

std::string BlacklistReason(std::string_view text, std::string_view dev) {
    const std::string head = std::string(dev) + ": ";
    std::string reason;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        if (!reason.empty()) return;
        std::string_view line = kxtk::trim(whole);
        const size_t stamp = line.find(" | ");
        if (stamp != std::string_view::npos) line = line.substr(stamp + 3);
        if (!kxtk::startsWith(line, head)) return;
        const std::string_view rest = line.substr(head.size());
        // "WHAT blacklisted" (a value that merely ends so, such as a target named
        // "...:x-blacklisted" in a "tgt_node_name = " line, is no verdict), or a missing property.
        if (kxtk::endsWith(rest, " blacklisted") || kxtk::startsWith(rest, "blacklisted,")) reason = std::string(rest);
    });
    return reason;
}

}  // namespace detail
}  // namespace kxiscsi
