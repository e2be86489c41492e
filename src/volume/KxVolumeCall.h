// The frame of the volume functions of 1.2 that do node work: their first checks, then the
// call's body with its node steps.
#pragma once

#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxProcess.h>

#include "KxFrame.h"
#include "KxNodeSteps.h"
#include "KxPortal.h"
#include "KxVolumeErrors.h"

namespace kxiscsi {
namespace detail {

// What a call of 1.2 works with once its checks have passed.
struct NodeCall {
    Frame& frame;
    NodeSteps& steps;
    const KxVolumeOptions& options;
    const Portal& parsed;
    const std::string target;               // empty for a discovery
    const std::string at;                   // the portal as iscsiadm's -p takes it
    const std::vector<std::string> ifaces;  // those named; empty: iscsiadm's choice
};

// A call of 1.2 that does node work: the first checks (BeginCall: the options, the pointers, the OS gate, the
// portal), then every value (NodeSteps::CheckValues), and only then `body`, which does the call's
// node work through the steps and answers. Nothing has run when a check fails.
template <class Report, class Body>
Report RunNodeCall(const char* tag, const char* what, const char* portal, const char* iqn, bool withTarget,
                   const KxVolumeOptions& given, Body body) {
    Frame frame(tag);
    Report report;
    KxVolumeOptions options;
    Portal parsed;
    Fault error;
    if (!BeginCall(frame, portal, iqn, withTarget, given, options, parsed, error)) {
        return Failed(frame, what, report, error);
    }
    const unsigned long long mark = KxProcess::runMark();
    NodeSteps steps(frame, options.check);
    if (!steps.CheckValues(options, portal, iqn, error)) {
        Failed(frame, what, report, error, steps.recorder());
    } else {
        const NodeCall call{frame,
                            steps,
                            options,
                            parsed,
                            iqn != nullptr ? std::string(iqn) : std::string(),
                            PortalText(parsed),
                            IfaceNames(options)};
        body(call, report);
    }
    // What a failed call changed before it failed is reported as changed too.
    if (!report.ok) {
        report.actions = steps.recorder().texts();
        report.changed = steps.recorder().changed();
    }
    steps.recorder().WriteTo(options.record, report.ok, report.error, mark);
    return report;
}

}  // namespace detail
}  // namespace kxiscsi
