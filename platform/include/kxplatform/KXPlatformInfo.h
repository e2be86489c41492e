// The host's configuration store: an INI file.
//
// The file is the one given to setConfigFile, else $KXISCSI_CONFIG, else
// /etc/kxiscsi/kxiscsi.conf. A missing file holds no values. Text values of the plug-in live in
// [HostModule], integers in [~HostModule]; the kxiscsi host reads its own keys from [kxiscsi]:
//
//   [HostModule]
//   VolumeKey = "Volume: "
//   TargetIQNKey = "Target name: "
//   MPIODeviceKey = "Device to mount: "
//   [~HostModule]
//   nRetryCounter = 3
//   [kxiscsi]
//   ; seconds that one tool run may take before it is stopped (KxProcess::setDefaultTimeout);
//   ; 0 or absent: no limit
//   command_timeout = 120
//
// One "key = value" a line, under a "[section]" line. Blanks around keys and values are dropped;
// a value written in double quotes keeps its blanks and loses the quotes (so a marker can end
// with a blank, as above). Lines that start with ; or #, and the rest of a line from a ; that
// follows a blank, are comments. Leading blanks mean nothing (there are no continuation lines).
// Section and key names are case-sensitive; a key given twice keeps its last value.
//
// The file is read when a KXPlatformInfo is constructed, if it is a regular file of at most 1 MiB
// (it is opened non-blocking, so a FIFO or a device cannot hold the reader up). A file that
// cannot be read or is malformed (a line that is none of the above, or longer than 198
// characters, a NUL byte) is logged with one record at level -1, which names the file and the
// line, and then holds no values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxPlatformExport.h"

class KXPLATFORM_API KXPlatformInfo {
public:
    KXPlatformInfo();
    ~KXPlatformInfo();
    KXPlatformInfo(const KXPlatformInfo&) = delete;
    KXPlatformInfo& operator=(const KXPlatformInfo&) = delete;

    // "NAME" when `sub` is null or empty, else "NAME/sub".
    std::string getSectionName(const char* name, const char* sub);
    // Copies the value with its terminating zero into `buffer` and returns 1 when the key is set
    // and the value fits in `size` bytes; else returns 0 and leaves the buffer alone (a value that
    // does not fit is logged at level -1).
    int getString(const char* section, const char* key, char* buffer, int size);
    // Sets *value and returns true when the key holds a whole decimal int (optional sign, no
    // blanks or other text, within int range). A value that is set but is no such number counts
    // as absent and is logged at level -1 with section, key and reason (and the value, unless the
    // key name contains "password"). An absent key returns false silently. *value is written
    // only on true.
    bool getRegInt(const char* section, const char* key, int* value);

    // Reads the file that a store would read now and tells whether a store gets its values from
    // it: true for a file read and parsed whole, and for a missing file (*missing is then true);
    // false, with `why` naming the file and the line ("Configuration file F: line 3 is not a
    // section, a key = value or a comment"), for a file that gives no values. Logs nothing.
    static bool checkConfigFile(std::string& why, bool* missing);

    // One key = value line of the file.
    struct Key {
        int line = 0;         // its number in the file, from 1
        std::string section;  // empty for a key above every [section] line
        std::string name;
    };
    // The keys of the file that a store would read now, in the file's order (a key given twice is
    // there twice), so that a host can tell its user of a key that nothing reads (a misspelt
    // one, one outside its section); none for a missing file and for one that checkConfigFile
    // refuses. Logs nothing.
    static std::vector<Key> configKeys();

    // The file that later stores read; null returns to the default search.
    static void setConfigFile(const char* path);
    // The file a store would read now.
    static std::string configFile();

private:
    std::map<std::string, std::map<std::string, std::string>> m_values;
};
