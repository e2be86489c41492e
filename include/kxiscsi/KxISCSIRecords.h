// Plain value records filled by the plug-in's two report parsers.
#pragma once

#include <string>

// One attached disk of the iscsiadm session report, with the target and portal it is listed under.
struct iSSCSISessionInfo {
    std::string sDeviceName;    // "/dev/" + the kernel's name of the disk, e.g. "/dev/sdb"
    std::string sTargetPortal;  // portal address of the disk's session without the port, as iscsiadm takes it
                                // back as -p: "192.0.2.10", "[fe80::1]"; an address no -p form names (an
                                // IPv4-mapped "::ffff:192.0.2.30") as the report printed it
    std::string sTargetVolIQN;  // target IQN, cut before its first blank
};

// One volume of the MPIO tool's status report.
struct DellMPIOSessionInfo {
    std::string sVolumeName;
    std::string sTargetIQN;
    std::string sMPIODevice;
};
