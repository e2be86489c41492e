// The host's own configuration files that the initiator's boot depends on: /etc/fstab and
// open-iscsi's /etc/iscsi/initiatorname.iscsi. Pure, so the tests and the fuzz targets take them
// without a root of their own.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformCore.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxplatform {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at >= line.size()) break;
        size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        found.push_back(line.substr(at, end - at));
        at = end;
    }
    return found;
}

// Both files are a few lines; a megabyte is past any real one, and bounds what a stray device
// or a runaway file could make us hold.
constexpr size_t kFileLimit = 1 << 20;

std::string under(const std::string& root, const char* path) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

int readText(const std::string& path, std::string& text) {
    int error = 0;
    switch (readFile(path, kFileLimit, text, error)) {
    case FileRead::Ok:
        return 0;
    case FileRead::Missing:
        return ENOENT;
    case FileRead::NotRegular:
        return EINVAL;
    case FileRead::Failed:
        break;
    }
    return error != 0 ? error : EIO;
}

std::string_view stripped(std::string_view text) {
    while (!text.empty() && (blank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (blank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<KxFstabEntry> parseFstab(std::string_view text) {
    std::vector<KxFstabEntry> entries;
    int number = 0;
    kxtk::forEachLine(text, [&entries, &number](std::string_view line) {
        ++number;
        const std::vector<std::string_view> fields = words(line);
        // fstab(5): a comment is a line whose first non-blank character is '#'; a line needs a
        // source and a mount point to mount anything.
        if (fields.size() < 2 || fields[0].front() == '#') return;
        KxFstabEntry entry;
        entry.line = number;
        entry.source = kxtk::unescapeOctal(fields[0]);
        entry.mountPoint = kxtk::unescapeOctal(fields[1]);
        if (fields.size() > 2) entry.type = kxtk::unescapeOctal(fields[2]);
        if (fields.size() > 3) {
            std::string_view options = fields[3];
            while (!options.empty()) {
                const size_t comma = options.find(',');
                const std::string_view option = options.substr(0, comma);
                if (!option.empty()) entry.options.push_back(kxtk::unescapeOctal(option));
                if (comma == std::string_view::npos) break;
                options.remove_prefix(comma + 1);
            }
        }
        entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<std::string> parseInitiatorNames(std::string_view text) {
    // As open-iscsi's cfg_get_string_param reads the key: a line that holds "InitiatorName" with
    // no '#' before it, the value after the '=' that follows, blanks stripped; a line without a
    // value is passed over. iscsid stops at the first; the rest are kept for the caller to see.
    static constexpr std::string_view kKey = "InitiatorName";
    std::vector<std::string> names;
    kxtk::forEachLine(text, [&names](std::string_view line) {
        const size_t key = line.find(kKey);
        if (key == std::string_view::npos) return;
        const size_t comment = line.find('#');
        if (comment != std::string_view::npos && comment < key) return;
        const size_t equals = line.find('=', key + kKey.size());
        if (equals == std::string_view::npos) return;
        const std::string_view value = stripped(line.substr(equals + 1));
        if (!value.empty()) names.emplace_back(value);
    });
    return names;
}

int fstabAt(const std::string& root, std::vector<KxFstabEntry>& entries) {
    entries.clear();
    std::string text;
    const int error = readText(under(root, "/etc/fstab"), text);
    if (error == 0) entries = parseFstab(text);
    return error;
}

int initiatorNamesAt(const std::string& root, std::vector<std::string>& names) {
    names.clear();
    std::string text;
    const int error = readText(under(root, "/etc/iscsi/initiatorname.iscsi"), text);
    if (error == 0) names = parseInitiatorNames(text);
    return error;
}

bool systemdRunsAt(const std::string& root) {
    struct stat st {};
    return ::lstat(under(root, "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kxplatform
