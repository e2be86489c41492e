// What the host does at boot for its iSCSI volumes, from its own files: the file systems that
// /etc/fstab mounts, the initiator's name that iscsid logs on with, and whether systemd runs the
// host. Read afresh on every call; nothing is cached or written.
//
//   std::vector<KxFstabEntry> entries;
//   if (KxHostConfig::fstab(entries) == 0)
//       for (const KxFstabEntry& e : entries) ... e.mountPoint, e.options ...
#pragma once

#include <string>
#include <vector>

#include "KxPlatformExport.h"

// One line of /etc/fstab that mounts something.
struct KxFstabEntry {
    int line = 0;            // its line number in the file, from 1
    std::string source;      // "UUID=0b5a...", "LABEL=data", "/dev/mapper/mpatha" (octal escapes decoded)
    std::string mountPoint;  // "/srv/vol1"
    std::string type;        // "xfs"; empty where the line names none
    // "_netdev", "nofail", "x-systemd.device-timeout=30", each as written; empty where the line
    // names none (which mount(8) reads as "defaults").
    std::vector<std::string> options;
};

class KXPLATFORM_API KxHostConfig {
public:
    // The lines of /etc/fstab that mount something. 0, else the errno value of the read (ENOENT:
    // there is no such file), with `entries` left empty.
    static int fstab(std::vector<KxFstabEntry>& entries);
    // The initiator names that /etc/iscsi/initiatorname.iscsi sets (InitiatorName=...), in the
    // file's order; iscsid takes the first. 0, else the errno value of the read (ENOENT: no file).
    static int initiatorNames(std::vector<std::string>& names);
    // Whether systemd runs this host, as sd_booted(3) tells it: /run/systemd/system is a
    // directory. False on a host that init scripts run (release 5 and 6).
    static bool systemdRuns();
};
