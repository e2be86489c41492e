// The operating-system identity, from os-release and, on releases that predate it,
// /etc/redhat-release.
#include <string>
#include <string_view>

#include "KxPlatformCore.h"
#include "kxtk/KxText.h"

namespace {

// Release files are a few hundred bytes; more than this is not one.
constexpr size_t kMaxReleaseFile = 64 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An os-release value: shell-like, in double or single quotes or bare.
std::string unquote(std::string_view v) {
    std::string out;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        const char q = v.front();
        for (size_t i = 1; i < v.size() && v[i] != q; ++i) {
            if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

// The major number at the start of `s` ("9.3" -> 9, "7.9.2009" -> 7); 0 when there is none.
int majorNumber(std::string_view s) {
    int major = 0;
    kxplatform::parseInt(s, kxplatform::NumberForm::Leading, major);
    return major;
}

bool hasWord(std::string_view list, std::string_view word) {
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && isBlank(list[i])) ++i;
        size_t end = i;
        while (end < list.size() && !isBlank(list[end])) ++end;
        if (end > i && list.substr(i, end - i) == word) return true;
        i = end;
    }
    return false;
}

// A release file that cannot be read counts as missing: the next one in the search decides.
bool readReleaseFile(const std::string& path, std::string& text) {
    int error = 0;
    return kxplatform::readFile(path, kMaxReleaseFile, text, error) == kxplatform::FileRead::Ok;
}

}  // namespace

namespace kxplatform {

OsIdentity parseOsRelease(std::string_view text) {
    std::string id, idLike, versionId;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = kxtk::trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value = unquote(kxtk::trim(line.substr(eq + 1)));
        if (key == "ID") {
            id = lowerAscii(value);
        } else if (key == "ID_LIKE") {
            idLike = lowerAscii(value);
        } else if (key == "VERSION_ID") {
            versionId = value;
        }
    }
    OsIdentity identity;
    if (id.empty()) return identity;  // not an os-release text
    // Oracle Linux rebuilds Red Hat Enterprise Linux but calls itself only "like fedora".
    const bool redHat = id == "rhel" || id == "ol" || hasWord(idLike, "rhel");
    identity.type = redHat ? KX_OS_REDHAT : KX_OS_OTHER_LINUX;
    identity.version = majorNumber(versionId);
    return identity;
}

OsIdentity parseRedhatRelease(std::string_view text) {
    OsIdentity identity;
    const std::string_view line = kxtk::trim(text.substr(0, text.find('\n')));
    static constexpr std::string_view kRelease = " release ";
    const size_t at = line.find(kRelease);
    if (at == std::string_view::npos) return identity;
    const int version = majorNumber(line.substr(at + kRelease.size()));
    if (version == 0) return identity;

    const std::string_view name = line.substr(0, at);
    static constexpr std::string_view kRedHatFamily[] = {
        "Red Hat Enterprise Linux",
        "CentOS",
        "Rocky Linux",
        "AlmaLinux",
        "Oracle Linux",
        "Enterprise Linux Enterprise Linux",  // Oracle Linux 5
        "Scientific Linux",
    };
    identity.type = KX_OS_OTHER_LINUX;
    for (std::string_view family : kRedHatFamily) {
        if (kxtk::startsWith(name, family)) identity.type = KX_OS_REDHAT;
    }
    identity.version = version;
    return identity;
}

OsIdentity detectOsIdentityAt(const char* root) {
    std::string base = root != nullptr ? root : "/";
    while (!base.empty() && base.back() == '/') base.pop_back();

    std::string text;
    // os-release(5): /etc/os-release, and /usr/lib/os-release only when the first is missing.
    if (readReleaseFile(base + "/etc/os-release", text) || readReleaseFile(base + "/usr/lib/os-release", text)) {
        const OsIdentity identity = parseOsRelease(text);
        if (identity.type != KX_OS_UNKNOWN) return identity;
    }
    if (readReleaseFile(base + "/etc/redhat-release", text)) return parseRedhatRelease(text);
    return OsIdentity{};
}

}  // namespace kxplatform
