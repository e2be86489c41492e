// How the volume functions log on, log off and delete node records: through the node steps (the
// functions of 1.2: iface records, CHAP and mutual CHAP on the record, check), or through the
// object's operations (the functions of 1.1, which promise the operations' checks and log lines).
// The rest of an attach or detach, which records and sessions it goes through and what it does
// around them, is one flow for both (KxVolumeAttach.cpp, KxVolumeDetach.cpp).
#pragma once

#include <string>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxVolume.h>

#include "KxNodeErrors.h"
#include "KxNodeRecords.h"
#include "KxNodeSteps.h"

namespace kxiscsi {
namespace detail {

class NodeWay {
public:
    virtual ~NodeWay() = default;
    // Whether each iface record of a portal is its own logon and logoff; else there is one per
    // portal, which goes through every record of the target there (iscsiadm without -I).
    virtual bool EachIface() const = 0;
    // Logs on through `record` (at the portal `text`, as the call names it), with CHAP when the
    // options give it; `already` when its session was there. False with `error`.
    virtual bool LogOn(const NodeRecord& record, const std::string& text, bool& already, Fault& error) = 0;
    // `boundSeconds` (0: none of its own) bounds the logoff where the way can (BoundsLogOff).
    virtual bool LogOff(const NodeRecord& record, Fault& error, int boundSeconds) = 0;
    virtual bool BoundsLogOff() const = 0;
    // Deletes `record`; `deleted` when one was there to delete.
    virtual bool Delete(const NodeRecord& record, bool& deleted, Fault& error) = 0;
    // Brings `record`, whose session is there already, to what the options give it (a rotated
    // CHAP password applied to the record; the live session keeps running).
    virtual bool Refresh(const NodeRecord& record, Fault& error) = 0;
};

// Through the node steps: each change written as an action, with check only written.
class StepWay final : public NodeWay {
public:
    StepWay(NodeSteps& steps, const KxVolumeOptions& options) : m_steps(steps), m_options(options) {}
    bool EachIface() const override { return true; }
    bool LogOn(const NodeRecord& record, const std::string& text, bool& already, Fault& error) override;
    bool LogOff(const NodeRecord& record, Fault& error, int boundSeconds) override;
    bool BoundsLogOff() const override { return true; }
    bool Delete(const NodeRecord& record, bool& deleted, Fault& error) override;
    bool Refresh(const NodeRecord& record, Fault& error) override;

private:
    NodeSteps& m_steps;
    const KxVolumeOptions& m_options;
};

// Through the object's operations (LogOnToiSCSITarget, LogOnToiSCSITargetUsingCHAP,
// LogOffFromiSCSITarget, and the plug-in's own KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb),
// one per portal; a failure is explained by the operation's failed tool run.
class OperationWay final : public NodeWay {
public:
    OperationWay(KxISCSI& iscsi, const KxVolumeOptions& options) : m_iscsi(iscsi), m_options(options) {}
    bool EachIface() const override { return false; }
    bool LogOn(const NodeRecord& record, const std::string& text, bool& already, Fault& error) override;
    // The operation's logoff runs within the host's default bound.
    bool LogOff(const NodeRecord& record, Fault& error, int boundSeconds) override;
    bool BoundsLogOff() const override { return false; }
    bool Delete(const NodeRecord& record, bool& deleted, Fault& error) override;
    // The operations promise a session that is there as it is.
    bool Refresh(const NodeRecord&, Fault&) override { return true; }

private:
    KxISCSI& m_iscsi;
    const KxVolumeOptions& m_options;
};

}  // namespace detail
}  // namespace kxiscsi
