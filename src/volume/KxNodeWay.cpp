#include "KxNodeWay.h"

#include <kxplatform/KxProcess.h>

#include "KxNodeErrors.h"
#include "KxPortal.h"

namespace kxiscsi {
namespace detail {

bool StepWay::LogOn(const NodeRecord& record, const std::string&, bool& already, Fault& error) {
    already = false;
    if (m_options.chapUser != nullptr && !m_steps.SetChap(record, m_options, error)) return false;
    return m_steps.LogOn(record, already, error);
}

bool StepWay::Refresh(const NodeRecord& record, Fault& error) {
    return m_options.chapUser == nullptr || m_steps.SetChap(record, m_options, error);
}

bool StepWay::LogOff(const NodeRecord& record, Fault& error, int boundSeconds) {
    return m_steps.LogOff(record, error, boundSeconds);
}

bool StepWay::Delete(const NodeRecord& record, bool& deleted, Fault& error) {
    deleted = true;
    return m_steps.Delete(record, error);
}

bool OperationWay::LogOn(const NodeRecord& record, const std::string& text, bool& already, Fault& error) {
    // The operation judges a session that is there already as a logon made: the attach looked
    // for one before it came here.
    already = false;
    const unsigned long long since = KxProcess::runMark();
    const char* iqn = record.target.c_str();
    const int ok = m_options.chapUser != nullptr ? m_iscsi.LogOnToiSCSITargetUsingCHAP(
                                                       text.c_str(), iqn, m_options.chapUser, m_options.chapPassword)
                                                 : m_iscsi.LogOnToiSCSITarget(text.c_str(), iqn);
    if (ok == 1) return true;
    error = OperationFailure("logon to target " + record.target + " through portal " + text + " failed", since);
    return false;
}

bool OperationWay::LogOff(const NodeRecord& record, Fault& error, int) {
    const std::string text = PortalText(record.portal);
    const unsigned long long since = KxProcess::runMark();
    if (m_iscsi.LogOffFromiSCSITarget(text.c_str(), record.target.c_str()) == 1) return true;
    error = OperationFailure("logoff from target " + record.target + " at portal " + text + " failed", since);
    return false;
}

bool OperationWay::Delete(const NodeRecord& record, bool& deleted, Fault& error) {
    deleted = false;
    // The deletion is no operation of the interface: only the plug-in's own class has it.
    auto* concrete = dynamic_cast<KxISCSILinuxRedhat*>(&m_iscsi);
    if (concrete == nullptr) {
        error = Failure("deleting node records needs the plug-in's own KxISCSILinuxRedhat object");
        return false;
    }
    const std::string text = PortalText(record.portal);
    const unsigned long long since = KxProcess::runMark();
    if (concrete->DeleteiSCSIIQNFromiSCSIAdmDb(text.c_str(), record.target.c_str()) == 1) {
        deleted = true;
        return true;
    }
    error = OperationFailure("deleting the node record of " + record.target + " at " + text + " failed", since);
    return false;
}

}  // namespace detail
}  // namespace kxiscsi
