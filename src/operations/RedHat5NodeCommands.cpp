// The four iscsiadm node commands: discovery, logon, logoff, node-record deletion. Each runs one
// command in a worker's frame (KxFrame.h): its own scopes, lines without the host's logging value,
// and holds the host lock (KxStateLock.h) while it runs, since each changes the node database.
#include <initializer_list>
#include <string>

#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxFrame.h"
#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxQuote.h"
#include "KxStateLock.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace {

using namespace kxiscsi::detail;

enum class Judgement { ExitStatus, Logon };

// The whole of a node worker: the frame, the null checks, the presence test, the host lock,
// "Running [...]", the run and the verdict. The command line is built only once the tool is known
// to exist.
template <class BuildLine>
int RunNodeCommand(const char* tag, std::initializer_list<const void*> args, Judgement judgement, BuildLine buildLine) {
    Frame frame(tag);
    if (!frame.ArgumentsPresent(args) || !ToolPresent(frame, kIscsiadm)) {
        return 0;
    }
    StateLock lock;
    if (!lock.Take(frame)) {
        return 0;
    }
    std::string out;
    std::string err;
    const std::string command = buildLine();
    if (RunTool(frame, command, out, err) == 0) {
        return 1;
    }
    if (judgement == Judgement::Logon) {
        return JudgeFailedLogon(frame, command, err);
    }
    LogRunFailure(frame, command, err);
    return 0;
}

}  // namespace

int RefreshISCSISystemBus_RedHat5(const char* portal) {
    return RunNodeCommand("RefreshISCSISystemBus_RedHat5", {portal}, Judgement::ExitStatus, [&] {
        return std::string(kIscsiadm) + " -m discovery -t sendtargets -p " + QuoteArg(portal);
    });
}

int LogOnToISCSITarget_RedHat5(const char* portal, const char* iqn) {
    return RunNodeCommand("LogOnToISCSITarget_RedHat5", {portal, iqn}, Judgement::Logon,
                          [&] { return NodeCommand(portal, iqn) + " -l"; });
}

int LogOffFromISCSITarget_RedHat5(const char* portal, const char* iqn) {
    return RunNodeCommand("LogOffFromISCSITarget_RedHat5", {portal, iqn}, Judgement::ExitStatus,
                          [&] { return NodeCommand(portal, iqn) + " -u"; });
}

int DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(const char* portal, const char* iqn) {
    return RunNodeCommand("DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5", {portal, iqn}, Judgement::ExitStatus,
                          [&] { return NodeCommand(portal, iqn, "-o delete"); });
}
