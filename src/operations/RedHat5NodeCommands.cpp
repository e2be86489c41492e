// The four iscsiadm node commands: discovery, logon, logoff, node-record deletion. Each runs one
// command in a node worker's frame (KxNodeWorker.h): its own scopes, lines without the host's
// logging value, and the host's lock while it runs, since each changes the node database: the
// whole database's for a discovery, the target's records' for the rest.
#include <initializer_list>
#include <string>

#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxNodeWorker.h"
#include "KxQuote.h"

namespace {

using namespace kxiscsi::detail;

enum class Judgement { ExitStatus, Logon };

// One command of a node worker, run once the worker's checks have passed and the host lock is
// held (RunNodeWorker), and judged: by its exit status, or for a logon by the logon rule. The
// command line is built only once the tool is known to exist.
template <class BuildLine>
int RunNodeCommand(const char* tag, std::initializer_list<const void*> args, const char* target, Judgement judgement,
                   BuildLine buildLine) {
    return RunNodeWorker(tag, args, {}, target, [&](Frame& frame) {
        std::string out;
        std::string err;
        const std::string command = buildLine();
        if (RunTool(frame, command, out, err) == 0) return 1;
        if (judgement == Judgement::Logon) return JudgeFailedLogon(frame, command, err);
        LogRunFailure(frame, command, err);
        return 0;
    });
}

}  // namespace

int RefreshISCSISystemBus_RedHat5(const char* portal) {
    return RunNodeCommand("RefreshISCSISystemBus_RedHat5", {portal}, nullptr, Judgement::ExitStatus, [&] {
        return std::string(kIscsiadm) + " -m discovery -t sendtargets -p " + QuoteArg(portal);
    });
}

int LogOnToISCSITarget_RedHat5(const char* portal, const char* iqn) {
    return RunNodeCommand("LogOnToISCSITarget_RedHat5", {portal, iqn}, iqn, Judgement::Logon,
                          [&] { return NodeCommand(portal, iqn) + " -l"; });
}

int LogOffFromISCSITarget_RedHat5(const char* portal, const char* iqn) {
    return RunNodeCommand("LogOffFromISCSITarget_RedHat5", {portal, iqn}, iqn, Judgement::ExitStatus,
                          [&] { return NodeCommand(portal, iqn) + " -u"; });
}

int DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(const char* portal, const char* iqn) {
    return RunNodeCommand("DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5", {portal, iqn}, iqn, Judgement::ExitStatus,
                          [&] { return NodeCommand(portal, iqn, "-o delete"); });
}
