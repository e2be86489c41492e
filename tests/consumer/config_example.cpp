// The installed example configuration, read by the installed configuration store.
//
//   consumer_config EXAMPLE WORKDIR
//
// As shipped, every key of EXAMPLE is commented out, so the store finds none of them. With the
// "#" taken off each "#key = value" line, as the file tells an administrator to do, the store
// must find every key the product reads, each holding the built-in default it is documented with
// (a marker's trailing blank included), or for a key without one (absent, it leaves things as they
// are) the value it shows, and nothing else.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <kxiscsi/kxplatform/KXPlatformInfo.h>

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++g_failures;
}

struct TextKey {
    const char* section;
    const char* key;
    const char* value;
};
struct IntKey {
    const char* section;
    const char* key;
    int value;
};

// The built-in values: markers of the MPIO report, its retry count, the tool-run time limit and
// output bound.
const TextKey kTextKeys[] = {
    {"HostModule", "VolumeKey", "Volume: "},
    {"HostModule", "TargetIQNKey", "Target name: "},
    {"HostModule", "MPIODeviceKey", "Device to mount: "},
};
const IntKey kIntKeys[] = {
    {"~HostModule", "nRetryCounter", 5},
    {"kxiscsi", "command_timeout", 180},
    {"kxiscsi", "max_output_mib", 512},
};
// The keys without a built-in value: the example shows one an administrator might set.
const IntKey kSampleKeys[] = {
    {"kxiscsi", "replacement_timeout", 120},
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s EXAMPLE WORKDIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    check(static_cast<bool>(in), std::string("the example ") + argv[1] + " is readable");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    const std::regex setting(R"(^#([A-Za-z0-9_]+) = .*$)");
    std::string enabled;
    std::map<std::string, int> offered;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, setting)) {
            ++offered[match[1]];
            enabled += line.substr(1) + "\n";
        } else {
            enabled += line + "\n";
        }
    }
    const std::string enabledPath = std::string(argv[2]) + "/kxiscsi.conf.enabled";
    std::ofstream(enabledPath) << enabled;

    std::size_t known = 0;
    for (const TextKey& k : kTextKeys) known += offered.count(k.key);
    for (const IntKey& k : kIntKeys) known += offered.count(k.key);
    for (const IntKey& k : kSampleKeys) known += offered.count(k.key);
    check(known == offered.size() &&
              offered.size() == std::size(kTextKeys) + std::size(kIntKeys) + std::size(kSampleKeys),
          "the example offers each key the product reads, and no other");
    for (const auto& [key, times] : offered) check(times == 1, "the example offers " + key + " once");

    KXPlatformInfo::setConfigFile(argv[1]);
    {
        KXPlatformInfo store;
        for (const TextKey& k : kTextKeys) {
            char buffer[128] = {};
            check(store.getString(k.section, k.key, buffer, sizeof buffer) == 0,
                  std::string("as shipped, [") + k.section + "] " + k.key + " is not set");
        }
        const auto unset = [&store](const IntKey& k) {
            int value = -12345;
            check(!store.getRegInt(k.section, k.key, &value),
                  std::string("as shipped, [") + k.section + "] " + k.key + " is not set");
        };
        for (const IntKey& k : kIntKeys) unset(k);
        for (const IntKey& k : kSampleKeys) unset(k);
    }

    KXPlatformInfo::setConfigFile(enabledPath.c_str());
    {
        KXPlatformInfo store;
        for (const TextKey& k : kTextKeys) {
            char buffer[128] = {};
            const bool found = store.getString(k.section, k.key, buffer, sizeof buffer) != 0;
            check(found && std::string(buffer) == k.value, std::string("enabled, [") + k.section + "] " + k.key +
                                                               " reads " + quoted(buffer) + ", the default " +
                                                               quoted(k.value));
        }
        for (const IntKey& k : kIntKeys) {
            int value = -12345;
            const bool found = store.getRegInt(k.section, k.key, &value);
            check(found && value == k.value, std::string("enabled, [") + k.section + "] " + k.key + " reads " +
                                                 std::to_string(value) + ", the default " + std::to_string(k.value));
        }
        for (const IntKey& k : kSampleKeys) {
            int value = -12345;
            const bool found = store.getRegInt(k.section, k.key, &value);
            check(found && value == k.value, std::string("enabled, [") + k.section + "] " + k.key + " reads " +
                                                 std::to_string(value) + ", the value shown " +
                                                 std::to_string(k.value));
        }
    }
    KXPlatformInfo::setConfigFile(nullptr);
    return g_failures == 0 ? 0 : 1;
}
