// Plain value records filled by the plug-in's two report parsers.
#pragma once

#include <string>

// One attached disk of the iscsiadm session report, with the target and portal it is listed under.
struct iSSCSISessionInfo {
    std::string sDeviceName;    // "/dev/" + the disk name, e.g. "/dev/sdb"
    std::string sTargetPortal;  // portal address without the port, e.g. "192.0.2.10" or "[fe80::1]"
    std::string sTargetVolIQN;  // target IQN, cut before its first blank
};

// One volume of the MPIO tool's status report.
struct DellMPIOSessionInfo {
    std::string sVolumeName;
    std::string sTargetIQN;
    std::string sMPIODevice;
};
