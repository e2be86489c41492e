// The configuration store on real INI files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.h"
#include "kxplatform/EvDebug.h"
#include "kxplatform/KXPlatformInfo.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kConfig[] = R"INI(; kxiscsi configuration
# a comment of the other kind
[HostModule]
VolumeKey = "Volume: "
TargetIQNKey="Target name: "
MPIODeviceKey =   Device to mount:    ; blanks and this comment are dropped
    Indented = yes
Plain = a "quoted" middle
Empty =
Twice = first
Twice = second
[HostModule/sub]
VolumeKey = sub value
[~HostModule]
nRetryCounter = 3
plus = +7
minus = -1
zero = 0
max = 2147483647
min = -2147483648
quotedNumber = "12"
aboveMax = 2147483648
belowMin = -2147483649
huge = 99999999999999999999999
trailing = 3x
inner = 1 2
empty =
sign = +
hex = 0x10
decimal = 3.0
quotedBlank = " 3"
chapPassword = hunter2x
[kxiscsi]
command_timeout = 120
)INI";

class KXPlatformInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("KXISCSI_CONFIG");
        m_hadEnv = env != nullptr;
        if (env) m_savedEnv = env;
        ::unsetenv("KXISCSI_CONFIG");
        EvDebug::setThreshold(-1);
        EvDebugFileInstance::setDefault(&m_sink);
    }
    void TearDown() override {
        EvDebugFileInstance::setDefault(nullptr);
        KXPlatformInfo::setConfigFile(nullptr);
        if (m_hadEnv)
            ::setenv("KXISCSI_CONFIG", m_savedEnv.c_str(), 1);
        else
            ::unsetenv("KXISCSI_CONFIG");
    }
    std::string log() const { return readFile(m_logPath); }
    size_t logRecords() const {
        const std::string text = log();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    TempDir dir;

private:
    std::string m_logPath = dir.file("log");
    EvDebugFileInstance m_sink{m_logPath.c_str()};
    bool m_hadEnv = false;
    std::string m_savedEnv;
};

TEST_F(KXPlatformInfoTest, FileSearchOrder) {
    EXPECT_EQ(KXPlatformInfo::configFile(), "/etc/kxiscsi/kxiscsi.conf");
    ::setenv("KXISCSI_CONFIG", "", 1);
    EXPECT_EQ(KXPlatformInfo::configFile(), "/etc/kxiscsi/kxiscsi.conf");
    ::setenv("KXISCSI_CONFIG", "/from/env.conf", 1);
    EXPECT_EQ(KXPlatformInfo::configFile(), "/from/env.conf");
    KXPlatformInfo::setConfigFile("/given.conf");
    EXPECT_EQ(KXPlatformInfo::configFile(), "/given.conf");
    KXPlatformInfo::setConfigFile(nullptr);
    EXPECT_EQ(KXPlatformInfo::configFile(), "/from/env.conf");
}

TEST_F(KXPlatformInfoTest, SectionNames) {
    KXPlatformInfo::setConfigFile(dir.file("none.conf").c_str());
    KXPlatformInfo store;
    EXPECT_EQ(store.getSectionName("HostModule", nullptr), "HostModule");
    EXPECT_EQ(store.getSectionName("HostModule", ""), "HostModule");
    EXPECT_EQ(store.getSectionName("HostModule", "sub"), "HostModule/sub");
}

TEST_F(KXPlatformInfoTest, TextValues) {
    const std::string longest(188, 'y');  // "Longest = " and this: the longest line inih reads whole
    KXPlatformInfo::setConfigFile(
        dir.write("kxiscsi.conf", kConfig + std::string("[Long]\nLongest = ") + longest + "\n").c_str());
    KXPlatformInfo store;
    char big[256];
    EXPECT_EQ(store.getString("Long", "Longest", big, sizeof big), 1);
    EXPECT_EQ(big, longest);
    struct Row {
        const char* name;
        const char* section;
        const char* key;
        int size;
        int result;
        const char* value;  // the buffer afterwards; "untouched" when the store must not write
    };
    const Row rows[] = {
        {"quoted value keeps its trailing blank", "HostModule", "VolumeKey", 128, 1, "Volume: "},
        {"quoted value without blanks around =", "HostModule", "TargetIQNKey", 128, 1, "Target name: "},
        {"bare value is trimmed, comment dropped", "HostModule", "MPIODeviceKey", 128, 1, "Device to mount:"},
        {"an indented key is a key, not a continuation", "HostModule", "Indented", 128, 1, "yes"},
        {"quotes inside a value stay", "HostModule", "Plain", 128, 1, "a \"quoted\" middle"},
        {"an empty value is set", "HostModule", "Empty", 128, 1, ""},
        {"the last of two wins", "HostModule", "Twice", 128, 1, "second"},
        {"a subsection", "HostModule/sub", "VolumeKey", 128, 1, "sub value"},
        {"exactly fits with its zero", "HostModule", "VolumeKey", 9, 1, "Volume: "},
        {"one byte short", "HostModule", "VolumeKey", 8, 0, "untouched"},
        {"no room at all", "HostModule", "VolumeKey", 0, 0, "untouched"},
        {"keys are case-sensitive", "HostModule", "volumekey", 128, 0, "untouched"},
        {"no such section", "Nowhere", "VolumeKey", 128, 0, "untouched"},
        {"integers live elsewhere", "HostModule", "nRetryCounter", 128, 0, "untouched"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char buffer[128];
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(store.getString(row.section, row.key, buffer, row.size), row.result);
        EXPECT_STREQ(buffer, row.value);
    }
    EXPECT_EQ(logRecords(), 2u) << log();
    EXPECT_THAT(log(), HasSubstr(" -1 KXPlatformInfo [HostModule] VolumeKey: the value of 8 characters does not fit "
                                 "in 8 bytes; not used\n"));
}

TEST_F(KXPlatformInfoTest, IntegerValues) {
    ::setenv("KXISCSI_CONFIG", dir.write("kxiscsi.conf", kConfig).c_str(), 1);
    KXPlatformInfo store;
    struct Row {
        const char* key;
        bool found;
        int value;        // when found
        const char* why;  // when not found and logged; null: absent without a record
    };
    const Row rows[] = {
        {"nRetryCounter", true, 3, nullptr},
        {"plus", true, 7, nullptr},
        {"minus", true, -1, nullptr},
        {"zero", true, 0, nullptr},
        {"max", true, 2147483647, nullptr},
        {"min", true, -2147483647 - 1, nullptr},
        {"quotedNumber", true, 12, nullptr},
        {"aboveMax", false, 0, "aboveMax = \"2147483648\" is out of the int range"},
        {"belowMin", false, 0, "belowMin = \"-2147483649\" is out of the int range"},
        {"huge", false, 0, "huge = \"99999999999999999999999\" is out of the int range"},
        {"trailing", false, 0, "trailing = \"3x\" is not a whole decimal number"},
        {"inner", false, 0, "inner = \"1 2\" is not a whole decimal number"},
        {"empty", false, 0, "empty = \"\" is empty"},
        {"sign", false, 0, "sign = \"+\" is not a whole decimal number"},
        {"hex", false, 0, "hex = \"0x10\" is not a whole decimal number"},
        {"decimal", false, 0, "decimal = \"3.0\" is not a whole decimal number"},
        {"quotedBlank", false, 0, "quotedBlank = \" 3\" is not a whole decimal number"},
        {"chapPassword", false, 0, "chapPassword is not a whole decimal number"},
        {"missing", false, 0, nullptr},
    };
    size_t logged = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        int value = 4242;
        EXPECT_EQ(store.getRegInt("~HostModule", row.key, &value), row.found);
        EXPECT_EQ(value, row.found ? row.value : 4242);
        if (row.why != nullptr) {
            ++logged;
            EXPECT_THAT(log(), HasSubstr(std::string(" -1 KXPlatformInfo [~HostModule] ") + row.why +
                                         "; the value counts as absent\n"));
        }
        EXPECT_EQ(logRecords(), logged);
    }
    EXPECT_THAT(log(), Not(HasSubstr("hunter2x")));

    int timeout = 0;
    EXPECT_TRUE(store.getRegInt("kxiscsi", "command_timeout", &timeout));
    EXPECT_EQ(timeout, 120);
    EXPECT_FALSE(store.getRegInt("~HostModule/sub", "nRetryCounter", &timeout));
}

TEST_F(KXPlatformInfoTest, MissingFileHoldsNoValuesSilently) {
    KXPlatformInfo::setConfigFile(dir.file("no-such.conf").c_str());
    KXPlatformInfo store;
    char buffer[16] = "untouched";
    int value = 1;
    EXPECT_EQ(store.getString("HostModule", "VolumeKey", buffer, sizeof buffer), 0);
    EXPECT_FALSE(store.getRegInt("~HostModule", "nRetryCounter", &value));
    EXPECT_EQ(log(), "");
}

// A file that gives no values says why once, naming the file and the line; checkConfigFile,
// which kxiscsi refuses to run on, tells the same.
TEST_F(KXPlatformInfoTest, UnusableFileHoldsNoValuesAndSaysWhyOnce) {
    const std::string goodStart = "[HostModule]\nVolumeKey = v\n[~HostModule]\nnRetryCounter = 3\n";
    enum Kind { Text, Directory, Fifo, Device };
    struct Row {
        const char* name;
        Kind kind;
        std::string text;
        std::string why;
    };
    const Row rows[] = {
        {"a line that is no INI", Text, goodStart + "this is not ini\n",
         "line 5 is not a section, a key = value or a comment"},
        {"an unclosed section", Text, goodStart + "[HostModule\n", "line 5 is not a section"},
        {"a line inih would cut in pieces", Text, goodStart + "MPIODeviceKey = " + std::string(190, 'x') + "x=y\n",
         "line 5 is longer than 198 characters"},
        {"a NUL byte", Text, goodStart + std::string("a = b\0c\n", 8), "line 5 holds a NUL byte"},
        {"binary text", Text,
         "\x7f"
         "ELF\x02\x01\x01 \xff\xfe\x80\n",
         "line 1 is not a section"},
        {"more than 1 MiB", Text, goodStart + std::string(1 << 20, ';'), "is larger than 1 MiB"},
        {"a directory", Directory, "", "is not a regular file"},
        // Regression: these blocked the reader for good, and read until memory ran out.
        {"a FIFO", Fifo, "", "is not a regular file"},
        {"/dev/zero", Device, "", "/dev/zero is not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = log();
        TempDir place;
        std::string path = place.file("conf");
        switch (row.kind) {
        case Text:
            place.write("conf", row.text);
            break;
        case Directory:
            std::filesystem::create_directory(path);
            break;
        case Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Device:
            path = "/dev/zero";
            break;
        }
        KXPlatformInfo::setConfigFile(path.c_str());
        KXPlatformInfo store;
        char buffer[16] = "untouched";
        int value = 1;
        EXPECT_EQ(store.getString("HostModule", "VolumeKey", buffer, sizeof buffer), 0);
        EXPECT_FALSE(store.getRegInt("~HostModule", "nRetryCounter", &value));
        EXPECT_EQ(value, 1);
        const std::string added = log().substr(before.size());
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
        EXPECT_THAT(added, HasSubstr(" -1 KXPlatformInfo "));
        EXPECT_THAT(added, HasSubstr(row.why));
        EXPECT_THAT(added, HasSubstr(path));
        EXPECT_THAT(added, HasSubstr("no values are used"));

        std::string why;
        bool missing = true;
        EXPECT_FALSE(KXPlatformInfo::checkConfigFile(why, &missing));
        EXPECT_FALSE(missing);
        EXPECT_THAT(added, HasSubstr(" KXPlatformInfo " + why + "; no values are used\n"));
        EXPECT_EQ(log().size(), before.size() + added.size()) << "the check logged";
    }
}

// Each key with the line it stands on and its section, in the file's order, so that a host can
// tell its user of one that nothing reads; a file that gives no values has no keys.
TEST_F(KXPlatformInfoTest, TheKeysOfTheFileWithTheirLines) {
    KXPlatformInfo::setConfigFile(
        dir.write("keys.conf",
                  "above = 1\n; comment\n\n[kxiscsi]\n  command_timout = 60\nTwice = a\nTwice = b\n"
                  "[~HostModule]\nnRetryCounter = 3 ; comment\n")
            .c_str());
    std::vector<std::string> keys;
    for (const KXPlatformInfo::Key& key : KXPlatformInfo::configKeys())
        keys.push_back(std::to_string(key.line) + " [" + key.section + "] " + key.name);
    EXPECT_THAT(keys, ::testing::ElementsAre("1 [] above", "5 [kxiscsi] command_timout", "6 [kxiscsi] Twice",
                                             "7 [kxiscsi] Twice", "9 [~HostModule] nRetryCounter"));
    KXPlatformInfo::setConfigFile(dir.file("no-such.conf").c_str());
    EXPECT_TRUE(KXPlatformInfo::configKeys().empty());
    KXPlatformInfo::setConfigFile(dir.write("bad.conf", "[kxiscsi]\ncommand_timeout = 7\nnot ini\n").c_str());
    EXPECT_TRUE(KXPlatformInfo::configKeys().empty());
    EXPECT_EQ(log(), "");
}

TEST_F(KXPlatformInfoTest, CheckTellsAMissingFileFromAGoodOne) {
    std::string why;
    bool missing = false;
    KXPlatformInfo::setConfigFile(dir.file("no-such.conf").c_str());
    EXPECT_TRUE(KXPlatformInfo::checkConfigFile(why, &missing));
    EXPECT_TRUE(missing);
    // A host without /etc/kxiscsi has no configuration, as one without the file has none.
    missing = false;
    KXPlatformInfo::setConfigFile(dir.file("no-such-dir/kxiscsi.conf").c_str());
    EXPECT_TRUE(KXPlatformInfo::checkConfigFile(why, &missing));
    EXPECT_TRUE(missing);
    KXPlatformInfo::setConfigFile(dir.write("good.conf", kConfig).c_str());
    EXPECT_TRUE(KXPlatformInfo::checkConfigFile(why, &missing));
    EXPECT_FALSE(missing);
    EXPECT_EQ(log(), "");
}

}  // namespace

// A file that another user could write or replace is not used: its values would bound every tool
// run (command_timeout = off) and choose what the MPIO report is read for. It is told once, as an
// unreadable file is, and the store holds no values, so the plug-in falls back on its built-in ones.
TEST_F(KXPlatformInfoTest, FileThatAnotherUserCouldWriteIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const uid_t stranger = 65534;
    const std::string text = "[HostModule]\nVolumeKey = planted\n[kxiscsi]\ncommand_timeout = off\n";
    struct Row {
        const char* name;
        std::function<std::string(const TempDir&)> make;  // makes the file, returns the path to read
        std::string why;                                  // empty: the file is used
    };
    auto plain = [&text](mode_t mode) {
        return [&text, mode](const TempDir& place) {
            const std::string path = place.write("conf", text);
            ::chmod(path.c_str(), mode);
            return path;
        };
    };
    const Row rows[] = {
        {"mode 0666: anyone may write it", plain(0666), "/conf can be written by other users"},
        {"mode 0620: its group may write it", plain(0620), "/conf can be written by other users"},
        {"mode 0644 of root's is used", plain(0644), ""},
        {"mode 0600 of root's is used", plain(0600), ""},
        {"another user's file",
         [&text](const TempDir& place) {
             const std::string path = place.write("conf", text);
             ::chmod(path.c_str(), 0644);
             if (::chown(path.c_str(), stranger, stranger) != 0) ADD_FAILURE() << "chown";
             return path;
         },
         "/conf belongs to uid 65534, neither root nor the caller"},
        {"in a directory anyone may write, without the sticky bit",
         [&text](const TempDir& place) {
             const std::string path = place.write("open/conf", text);
             ::chmod(place.file("open").c_str(), 0777);
             return path;
         },
         "/open can be written by other users"},
        {"another user's file in a sticky shared directory",
         [&text](const TempDir& place) {
             const std::string path = place.write("shared/conf", text);
             ::chmod(place.file("shared").c_str(), 01777);
             if (::chown(path.c_str(), stranger, stranger) != 0) ADD_FAILURE() << "chown";
             return path;
         },
         "/shared/conf belongs to uid 65534 in the shared directory"},
        {"root's file in a sticky shared directory is used",
         [&text](const TempDir& place) {
             const std::string path = place.write("shared/conf", text);
             ::chmod(place.file("shared").c_str(), 01777);
             return path;
         },
         ""},
        {"a link of root's to a good file is followed",
         [&text](const TempDir& place) {
             place.write("real.conf", text);
             if (::symlink(place.file("real.conf").c_str(), place.file("conf").c_str()) != 0) ADD_FAILURE();
             return place.file("conf");
         },
         ""},
        {"a link that another user owns",
         [&text](const TempDir& place) {
             place.write("real.conf", text);
             if (::symlink(place.file("real.conf").c_str(), place.file("conf").c_str()) != 0 ||
                 ::lchown(place.file("conf").c_str(), stranger, stranger) != 0)
                 ADD_FAILURE();
             return place.file("conf");
         },
         "the symbolic link "},
        {"a link of root's to a file anyone may write",
         [&text](const TempDir& place) {
             ::chmod(place.write("real.conf", text).c_str(), 0666);
             if (::symlink(place.file("real.conf").c_str(), place.file("conf").c_str()) != 0) ADD_FAILURE();
             return place.file("conf");
         },
         "/real.conf can be written by other users"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = log();
        TempDir place;
        const std::string path = row.make(place);
        KXPlatformInfo::setConfigFile(path.c_str());
        KXPlatformInfo store;
        char buffer[32] = "untouched";
        const int found = store.getString("HostModule", "VolumeKey", buffer, sizeof buffer);
        const std::string added = log().substr(before.size());
        std::string why;
        const bool usable = KXPlatformInfo::checkConfigFile(why, nullptr);
        if (row.why.empty()) {
            EXPECT_EQ(found, 1);
            EXPECT_STREQ(buffer, "planted");
            EXPECT_TRUE(usable) << why;
            EXPECT_EQ(added, "");
            continue;
        }
        EXPECT_EQ(found, 0);
        EXPECT_STREQ(buffer, "untouched");
        EXPECT_FALSE(usable);
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
        EXPECT_THAT(added, HasSubstr(" -1 KXPlatformInfo Configuration file " + path + " is not used: "));
        EXPECT_THAT(added, HasSubstr(row.why));
        EXPECT_THAT(added, HasSubstr("; no values are used\n"));
        EXPECT_THAT(added, HasSubstr(" KXPlatformInfo " + why + "; no values are used\n"));
    }
}
