// The /proc tables the storage tree reads: /proc/self/mountinfo (or /proc/self/mounts on a kernel
// without it) and /proc/swaps. Pure, so the
// tests and the fuzz targets take them without a /proc of their own.
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformCore.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxplatform {

namespace {

// The blank- or tab-separated words of one line.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace

std::vector<KxMount> parseMountInfo(std::string_view text) {
    std::vector<KxMount> mounts;
    kxtk::forEachLine(text, [&mounts](std::string_view line) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const std::vector<std::string_view> words = fields(line);
        if (words.size() < 5) return;
        KxMount mount;
        mount.dev = std::string(words[2]);
        mount.mountPoint = kxtk::unescapeOctal(words[4]);
        for (size_t i = 5; i + 2 < words.size(); ++i) {
            if (words[i] == "-") {
                mount.source = kxtk::unescapeOctal(words[i + 2]);
                break;
            }
        }
        mounts.push_back(std::move(mount));
    });
    return mounts;
}

std::vector<KxMount> parseMounts(std::string_view text) {
    std::vector<KxMount> mounts;
    kxtk::forEachLine(text, [&mounts](std::string_view line) {
        const std::vector<std::string_view> words = fields(line);
        if (words.size() < 2) return;
        KxMount mount;
        mount.source = kxtk::unescapeOctal(words[0]);
        mount.mountPoint = kxtk::unescapeOctal(words[1]);
        mounts.push_back(std::move(mount));
    });
    return mounts;
}

std::vector<KxSystemMount> systemMountsWith(const char* rootStandIn) {
    std::vector<KxSystemMount> system = {
        {"/", "the root file system"},
        {"/boot", "the boot files"},
        {"/usr", "the system's programs"},
    };
    // A stand-in adds a mount point; the real ones stay whatever it names.
    if (rootStandIn == nullptr || *rootStandIn != '/') return system;
    const std::string standIn(rootStandIn);
    for (const KxSystemMount& known : system)
        if (known.mountPoint == standIn) return system;
    system.push_back({standIn, "the root file system"});
    return system;
}

std::vector<KxSwap> parseSwaps(std::string_view text) {
    std::vector<KxSwap> swaps;
    bool header = true;
    kxtk::forEachLine(text, [&swaps, &header](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        const std::vector<std::string_view> words = fields(line);
        if (words.empty()) return;
        KxSwap swap;
        swap.file = kxtk::unescapeOctal(words[0]);
        swaps.push_back(std::move(swap));
    });
    return swaps;
}

}  // namespace kxplatform
