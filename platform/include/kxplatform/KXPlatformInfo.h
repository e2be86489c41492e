// The host's configuration store: an INI file.
//
// The file is the one given to setConfigFile, else $KXISCSI_CONFIG, else
// /etc/kxiscsi/kxiscsi.conf. A missing file holds no values. Text values of the plug-in live in
// [HostModule], integers in [~HostModule]:
//
//   [HostModule]
//   VolumeKey = Volume:\x20
//   [~HostModule]
//   nRetryCounter = 3
//
// The file is read when a KXPlatformInfo is constructed; an unreadable or malformed file is
// logged and then holds no values.
#pragma once

#include <map>
#include <memory>
#include <string>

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
    // and the value fits in `size` bytes; else returns 0 and leaves the buffer alone.
    int getString(const char* section, const char* key, char* buffer, int size);
    // Sets *value and returns true when the key holds a whole decimal int (optional sign, no
    // blanks or other text, within int range); anything else counts as absent and is logged.
    bool getRegInt(const char* section, const char* key, int* value);

    // The file that later stores read; null returns to the default search.
    static void setConfigFile(const char* path);
    // The file a store would read now.
    static std::string configFile();

private:
    std::map<std::string, std::map<std::string, std::string>> m_values;
};
