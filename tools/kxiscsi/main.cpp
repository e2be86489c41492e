// kxiscsi: the command-line host of the KxISCSI plug-in. See `kxiscsi --help`.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "KxCliCommands.h"
#include "KxCliExplain.h"
#include "KxCliHost.h"
#include "KxCliOptions.h"
#include "KxCliOutcome.h"
#include "KxCliPluginApi.h"
#include "KxCliSignals.h"
#include "KxCliSteps.h"
#include "kxplatform/KxProcess.h"
#include "kxtk/KxText.h"

int main(int argc, char** argv) {
    kxcli::Invocation inv;
    if (std::optional<int> status = kxcli::parseCommandLine(argc, argv, inv, std::cout, std::cerr)) return *status;
    kxcli::installStopHandlers([&inv] {
        kxcli::Outcome stopped = kxcli::Outcome::failed(
            kxcli::kExitFailed, inv.command + " did not end: a second signal stopped it at once");
        stopped.stop.signal = kxcli::stopSignal();
        kxcli::reportSteps(inv, KxProcess::runs(), stopped);
        kxcli::printOutcome(inv, stopped, std::cout, std::cerr);
    });

    kxcli::HostSetup host;
    kxcli::Secrets secrets;
    kxcli::LoadedPlugin plugin;
    kxcli::Outcome outcome;
    std::string why;
    // From the plug-in's loading on: its failure lines wait for the outcome.
    std::optional<kxcli::FailureLines> failureLines;
    try {
        std::vector<std::string> warnings;
        const bool ready = host.apply(inv, why) && kxcli::readSecrets(inv, secrets, why, &warnings);
        warnings.insert(warnings.begin(), host.warnings().begin(), host.warnings().end());
        for (const std::string& warning : warnings)
            std::cerr << "kxiscsi: warning: " << kxtk::shownText(warning) << '\n';
        if (!ready) {
            outcome = kxcli::Outcome::failed(kxcli::kExitUsage, why);
        } else {
            failureLines.emplace(inv);
            if (!plugin.load(inv.pluginPath, why)) {
                outcome = kxcli::Outcome::failed(kxcli::kExitUnavailable, why);
            } else {
                // The configuration's replacement timeout is attach's where the command line gives none.
                if (inv.command == "attach" && inv.replacementTimeout == 0)
                    inv.replacementTimeout = host.replacementTimeout();
                kxcli::PluginApi api(plugin, !inv.logFile.empty());
                outcome = kxcli::runCommand(inv, api, secrets);
            }
        }
    } catch (const std::exception& e) {
        // The plug-in and the host services pass exceptions on; the run still ends with a report.
        outcome = kxcli::Outcome::failed(kxcli::kExitFailed, inv.command + " failed: " + e.what());
    }
    // A second signal's report has begun: the process exits with it.
    if (!kxcli::beginReport())
        for (;;) pause();
    outcome.stop.signal = kxcli::stopSignal();
    kxcli::reportSteps(inv, KxProcess::runs(), outcome);
    if (failureLines) failureLines->settle(outcome);
    kxcli::settleHealth(inv, outcome);
    kxcli::printOutcome(inv, outcome, std::cout, std::cerr);
    if (outcome.exitStatus >= 0) return outcome.exitStatus;
    if (outcome.stop.signal != 0) return kxcli::kExitSignal + outcome.stop.signal;
    // Records that never reached the log file are a failure of their own (the sink said so).
    if (outcome.status == kxcli::kExitOk && host.logWriteError() != 0) return kxcli::kExitFailed;
    return outcome.status;
}
