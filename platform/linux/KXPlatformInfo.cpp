// The configuration store on an INI file, parsed by inih.
#include "kxplatform/KXPlatformInfo.h"

#include <ini.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "KxDescriptors.h"
#include "KxPlatformCore.h"
#include "KxSafeOpen.h"
#include "kxplatform/EvDebug.h"
#include "kxtk/KxText.h"

namespace {

constexpr char kTag[] = "KXPlatformInfo";
constexpr char kDefaultFile[] = "/etc/kxiscsi/kxiscsi.conf";

// inih reads a longer line in pieces and takes each piece for a line of its own, so the tail of
// a long value could turn into a key; such a file is refused instead. One byte of inih's buffer
// holds the terminating zero and one the line break.
constexpr size_t kMaxLine = INI_MAX_LINE - 2;

std::mutex g_fileMutex;
std::string g_file;  // guarded by g_fileMutex; empty: the default search

using Values = std::map<std::string, std::map<std::string, std::string>>;

// Leading blanks would make inih glue the line onto the previous value, so
// "  nRetryCounter = 3" indented under a section would silently become part of the key above.
// Returns the number of the first line that is too long, or 0.
int stripIndentation(const std::string& text, std::string& out) {
    int lineNo = 0;
    size_t start = 0;
    while (start < text.size()) {
        ++lineNo;
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = kxtk::trimFront(std::string_view(text).substr(start, end - start), " \t");
        if (line.size() > kMaxLine) return lineNo;
        out.append(line);
        out += '\n';
        start = end + 1;
    }
    return 0;
}

// The text inih reads, a line at a time, and the number of the line it read last: the line that
// each key it hands over stands on.
struct Reading {
    const std::string* text = nullptr;
    size_t at = 0;
    int line = 0;
    Values* values = nullptr;
    std::vector<KXPlatformInfo::Key>* keys = nullptr;  // null: not asked for
};

// inih's reader, as fgets: at most `size` - 1 bytes up to and with the line break.
char* nextLine(char* buffer, int size, void* stream) {
    Reading& reading = *static_cast<Reading*>(stream);
    const std::string& text = *reading.text;
    if (reading.at >= text.size() || size <= 1) return nullptr;
    size_t end = text.find('\n', reading.at);
    end = end == std::string::npos ? text.size() : end + 1;
    const size_t length = std::min(end - reading.at, static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data() + reading.at, length);
    buffer[length] = '\0';
    reading.at += length;
    if (length > 0 && buffer[length - 1] == '\n') ++reading.line;
    return buffer;
}

int onValue(void* user, const char* section, const char* name, const char* value) {
    Reading& reading = *static_cast<Reading*>(user);
    std::string v = value != nullptr ? value : "";
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    (*reading.values)[section][name] = std::move(v);
    if (reading.keys != nullptr) reading.keys->push_back({reading.line, section, name});
    return 1;
}

// A file of more than this is no configuration: /dev/zero, or a log named by mistake.
constexpr size_t kMaxFile = 1024 * 1024;

enum class Loaded { Ok, Missing, Unusable };

// Reads `path` into `values`. Unusable: `why` says why, naming the file and, where one is to
// blame, the line ("Configuration file F: line 3 is ..."). The file is opened as the log file is
// (KxSafeOpen): its values bound every tool run and choose what the MPIO report is read for, so a
// file that another user could write or replace is not used.
Loaded load(const std::string& path, Values& values, std::string& why,
            std::vector<KXPlatformInfo::Key>* keys = nullptr) {
    std::string text;
    int error = 0;
    std::string refusal;
    bool untrusted = false;
    const int fd = kxplatform::OpenForReadingSafely(path, error, refusal, untrusted);
    if (fd < 0 && error == ENOENT && !untrusted) return Loaded::Missing;
    if (fd < 0 && untrusted && (error == EINVAL || error == EISDIR)) {
        why = "Configuration file " + path + " is not a regular file";
        return Loaded::Unusable;
    }
    if (fd < 0 && untrusted) {
        why = "Configuration file " + path + " is not used: " + refusal;
        return Loaded::Unusable;
    }
    if (fd < 0) {
        why = "Cannot read the configuration file " + path + ": " + refusal + ": " + kxplatform::errnoText(error);
        return Loaded::Unusable;
    }
    const bool read = kxplatform::readWhole(fd, kMaxFile + 1, text, error);
    ::close(fd);
    if (!read) {
        why = "Cannot read the configuration file " + path + ": " + kxplatform::errnoText(error);
        return Loaded::Unusable;
    }
    if (text.size() > kMaxFile) {
        why = "Configuration file " + path + " is larger than 1 MiB";
        return Loaded::Unusable;
    }
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        const long line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
        why = "Configuration file " + path + ": line " + std::to_string(line) + " holds a NUL byte";
        return Loaded::Unusable;
    }
    std::string clean;
    if (const int longLine = stripIndentation(text, clean)) {
        why = "Configuration file " + path + ": line " + std::to_string(longLine) + " is longer than " +
              std::to_string(kMaxLine) + " characters";
        return Loaded::Unusable;
    }
    // Every line of `clean` ends with a line break (stripIndentation), so the count is exact.
    Reading reading;
    reading.text = &clean;
    reading.values = &values;
    reading.keys = keys;
    const int rc = ini_parse_stream(nextLine, &reading, onValue, &reading);
    if (rc > 0) {
        why = "Configuration file " + path + ": line " + std::to_string(rc) +
              " is not a section, a key = value or a comment";
        return Loaded::Unusable;
    }
    if (rc != 0) {
        why = "Configuration file " + path + " cannot be parsed (error " + std::to_string(rc) + ")";
        return Loaded::Unusable;
    }
    return Loaded::Ok;
}

bool mentionsPassword(const char* key) {
    return kxplatform::lowerAscii(key).find("password") != std::string::npos;
}

}  // namespace

KXPlatformInfo::KXPlatformInfo() {
    std::string why;
    if (load(configFile(), m_values, why) == Loaded::Unusable) {
        m_values.clear();
        EvEvent().DebugLvl(kTag, -1, "%s; no values are used", why.c_str());
    }
}

bool KXPlatformInfo::checkConfigFile(std::string& why, bool* missing) {
    Values values;
    const Loaded loaded = load(configFile(), values, why);
    if (missing != nullptr) *missing = loaded == Loaded::Missing;
    return loaded != Loaded::Unusable;
}

std::vector<KXPlatformInfo::Key> KXPlatformInfo::configKeys() {
    Values values;
    std::vector<Key> keys;
    std::string why;
    if (load(configFile(), values, why, &keys) != Loaded::Ok) keys.clear();
    return keys;
}

KXPlatformInfo::~KXPlatformInfo() = default;

std::string KXPlatformInfo::getSectionName(const char* name, const char* sub) {
    return kxplatform::sectionName(name, sub);
}

int KXPlatformInfo::getString(const char* section, const char* key, char* buffer, int size) {
    if (section == nullptr || key == nullptr) return 0;
    const auto s = m_values.find(section);
    if (s == m_values.end()) return 0;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return 0;
    const std::string& value = k->second;
    if (buffer == nullptr || size <= 0 || value.size() >= static_cast<size_t>(size)) {
        EvEvent().DebugLvl(kTag, -1, "[%s] %s: the value of %zu characters does not fit in %d bytes; not used", section,
                           key, value.size(), size);
        return 0;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return 1;
}

bool KXPlatformInfo::getRegInt(const char* section, const char* key, int* value) {
    if (section == nullptr || key == nullptr || value == nullptr) return false;
    const auto s = m_values.find(section);
    if (s == m_values.end()) return false;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return false;
    int parsed = 0;
    if (const char* why = kxplatform::parseInt(k->second, kxplatform::NumberForm::Whole, parsed)) {
        EvEvent log;
        if (mentionsPassword(key)) {
            log.DebugLvl(kTag, -1, "[%s] %s %s; the value counts as absent", section, key, why);
        } else {
            log.DebugLvl(kTag, -1, "[%s] %s = \"%s\" %s; the value counts as absent", section, key, k->second.c_str(),
                         why);
        }
        return false;
    }
    *value = parsed;
    return true;
}

void KXPlatformInfo::setConfigFile(const char* path) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    g_file = path != nullptr ? path : "";
}

std::string KXPlatformInfo::configFile() {
    {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        if (!g_file.empty()) return g_file;
    }
    const char* fromEnvironment = std::getenv("KXISCSI_CONFIG");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return kDefaultFile;
}
