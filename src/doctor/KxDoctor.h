// The doctor's examination (KxExamineHost): what the host and each attached volume look like, read
// once, and the checks made on it. Each check answers findings (KxFinding), ok ones included, so
// that a reader sees what was looked at as well as what is wrong.
#pragma once

#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxHostConfig.h>
#include <kxplatform/KxStorageTree.h>

#include "KxLineSink.h"
#include "KxMultipathConfig.h"
#include "KxNodeErrors.h"
#include "KxNodeRecords.h"

namespace kxiscsi {
namespace detail {

// A finding with the next step `next` (its words for any host as the hint); no next step for an
// ok one.
KxFinding Finding(const char* check, KxFindingVerdict verdict, std::string subject, std::string target,
                  std::string text, Next next = {});

// Why `name` is no iSCSI name (RFC 3720 3.2.6.3 and RFC 3721: "iqn." with a date and a reversed
// domain name, "eui." with 16 hexadecimal digits, "naa." with 16 or 32, at most 223 bytes of
// letters, digits, '.', '-' and ':'); empty for a name that is one. An upper-case letter is
// answered apart (`upper`): names are compared as their lower-case form, which not every
// target makes before it compares.
std::string IscsiNameProblem(const std::string& name, bool* upper = nullptr);

// How the host starts its services: systemd's units from release 7 on (and wherever systemd
// runs), the init scripts of release 5 and 6 otherwise.
struct ServiceManager {
    bool systemd = true;
    bool running = true;  // systemd runs the host now (sd_booted): is-active can be asked
};
ServiceManager HostServiceManager();

// systemctl is-enabled UNIT's word ("enabled", "disabled", "static", "masked", "alias", ...),
// "not-found" for a unit systemctl does not know, empty where systemctl could not answer.
std::string UnitFileState(LineSink& log, const std::string& unit);
// systemctl is-active UNIT's word ("active", "inactive", "failed", "activating"); empty where it
// could not answer.
std::string UnitActiveState(LineSink& log, const std::string& unit);
// Whether a unit file in `state` is started at boot by itself.
bool StartsAtBoot(const std::string& state);
// The current runlevel, as /sbin/runlevel says it ("N 3"); '3' where it cannot tell.
char SysvRunlevel(LineSink& log);
// Whether init script SERVICE is on in runlevel `level` (chkconfig --list); false where chkconfig
// cannot tell, with `known` false then.
bool SysvEnabled(LineSink& log, const std::string& service, char level, bool& known);

// What the examination read of one target: its sessions, each path with its map, the file
// systems mounted on its disks and what is built on them, its node records.
struct Mounted {
    std::string device;      // "/dev/mapper/mpatha1"
    std::string mountPoint;  // "/srv/vol1"
};
struct VolumeFacts {
    std::string target;
    std::vector<KxIscsiSession> sessions;
    KxVolumeHealth health;
    std::vector<Mounted> mounts;
    std::vector<NodeRecord> records;  // the target's; empty too where they could not be read
};

// Everything the checks read, once.
struct DoctorFacts {
    std::vector<KxIscsiSession> allSessions;  // every session of the host, for iscsid's finding
    std::vector<VolumeFacts> volumes;         // those examined (only the target asked for)
    bool recordsRead = false;
    std::vector<NodeRecord> allRecords;
    int fstabError = 0;
    std::vector<KxFstabEntry> fstab;
};

// multipathd's configuration, asked for once, only when a check needs it.
class MultipathConfigOnce {
public:
    explicit MultipathConfigOnce(LineSink& log) : m_log(log) {}
    const MultipathConfig& get();

private:
    LineSink& m_log;
    bool m_asked = false;
    MultipathConfig m_config;
};

// The host's findings: iscsid, iscsid at boot, the boot's logon, the initiator's name (whose
// names go to `names`).
std::vector<KxFinding> HostFindings(LineSink& log, const DoctorFacts& facts, std::vector<std::string>& names);
// A volume's findings: fstab and startup of each file system on it, multipath, timeouts.
std::vector<KxFinding> VolumeFindings(LineSink& log, const DoctorFacts& facts, const VolumeFacts& volume,
                                      MultipathConfigOnce& config);

}  // namespace detail
}  // namespace kxiscsi
