// The four iscsiadm node commands: discovery, logon, logoff, node-record deletion. Each runs one
// command and logs through its own focus scope and log context, without the host's logging value.
#include <string>

#include <kxiscsi/KxISCSIRedHat5.h>
#include <kxplatform/EvDebug.h>
#include <kxplatform/KXPI_Focus.h>

#include "KxToolCommand.h"

namespace {

using namespace kxiscsi::detail;

enum class Judgement { ExitStatus, Logon };

// Presence test, "Running [...]", the run, and the verdict. The command line is built only once
// the tool is known to exist.
template <class BuildLine>
int RunNodeCommand(EvDebug& log, const char* tag, Judgement judgement, BuildLine buildLine) {
    std::string out;
    std::string err;
    if (!ToolPresent(log, tag, kIscsiadm)) {
        return 0;
    }
    const std::string command = buildLine();
    if (RunTool(log, tag, command, command, out, err) == 0) {
        return 1;
    }
    if (judgement == Judgement::Logon) {
        return JudgeFailedLogon(log, tag, command, err, err);
    }
    LogRunFailure(log, tag, command, err);
    return 0;
}

// "/sbin/iscsiadm -m node -T <iqn> -p <portal>": the target comes first although callers name the
// portal first.
std::string NodeBase(const char* portal, const char* iqn) {
    return std::string(kIscsiadm) + " -m node -T " + QuoteArg(iqn) + " -p " + QuoteArg(portal);
}

}  // namespace

int RefreshISCSISystemBus_RedHat5(const char* portal) {
    const char* const tag = "RefreshISCSISystemBus_RedHat5";
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    if (portal == nullptr) {
        log.DebugLvl(tag, -1, "Invalid parameters.");
        return 0;
    }
    return RunNodeCommand(log, tag, Judgement::ExitStatus, [&] {
        return std::string(kIscsiadm) + " -m discovery -t sendtargets -p " + QuoteArg(portal);
    });
}

int LogOnToISCSITarget_RedHat5(const char* portal, const char* iqn) {
    const char* const tag = "LogOnToISCSITarget_RedHat5";
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    if (portal == nullptr || iqn == nullptr) {
        log.DebugLvl(tag, -1, "Invalid parameters.");
        return 0;
    }
    return RunNodeCommand(log, tag, Judgement::Logon, [&] { return NodeBase(portal, iqn) + " -l"; });
}

int LogOffFromISCSITarget_RedHat5(const char* portal, const char* iqn) {
    const char* const tag = "LogOffFromISCSITarget_RedHat5";
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    if (portal == nullptr || iqn == nullptr) {
        log.DebugLvl(tag, -1, "Invalid parameters.");
        return 0;
    }
    return RunNodeCommand(log, tag, Judgement::ExitStatus, [&] { return NodeBase(portal, iqn) + " -u"; });
}

int DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(const char* portal, const char* iqn) {
    const char* const tag = "DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5";
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    if (portal == nullptr || iqn == nullptr) {
        log.DebugLvl(tag, -1, "Invalid parameters.");
        return 0;
    }
    return RunNodeCommand(log, tag, Judgement::ExitStatus, [&] {
        return std::string(kIscsiadm) + " -m node -o delete -T " + QuoteArg(iqn) + " -p " + QuoteArg(portal);
    });
}
