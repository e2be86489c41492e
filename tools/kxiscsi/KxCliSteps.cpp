// What the tool runs of an operation did, from the host's record of its runs (KxProcess::runs):
// each run and how it ended, and what that leaves of the node database and the sessions.
#include "KxCliSteps.h"

#include <string>
#include <vector>

#include "KxCliOptions.h"
#include "KxCliOutcome.h"
#include "kxplatform/KxProcess.h"

namespace kxcli {
namespace {

// How far a run got with its change.
enum class Reach {
    Done,    // exited 0
    Failed,  // exited otherwise: iscsiadm changes nothing then
    Cut,     // stopped or killed while it ran (or its end is not known): it may or may not have
             // made its change
    NotRun,  // refused before it started, or never tried
};

Reach reachOf(const KxRunRecord& run) {
    if (run.ending == KxRunRecord::NotStarted) return Reach::NotRun;
    if (run.stop != KxRunRecord::NoStop || run.ending != KxRunRecord::Exited) return Reach::Cut;
    return run.code == 0 ? Reach::Done : Reach::Failed;
}

bool has(const std::string& text, const char* piece) {
    return text.find(piece) != std::string::npos;
}

bool endsWith(const std::string& text, const char* tail) {
    const std::string t = tail;
    return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

// Whether `command` sets node record setting `name` (--name=NAME or -n NAME, followed by its value
// or, on the shortened line of a password, by nothing).
bool sets(const std::string& command, const std::string& name) {
    for (const std::string& form : {" --name=" + name, " -n " + name}) {
        const std::size_t at = command.find(form);
        const std::size_t end = at + form.size();
        if (at != std::string::npos && (end == command.size() || command[end] == ' ')) return true;
    }
    return false;
}

// The runs of a CHAP logon, in their order; NotRun for a step that has no run. The mutual steps
// are those of the target's own account.
struct ChapSteps {
    Reach method = Reach::NotRun;
    Reach user = Reach::NotRun;
    Reach password = Reach::NotRun;
    Reach userIn = Reach::NotRun;
    Reach passwordIn = Reach::NotRun;
    Reach logon = Reach::NotRun;
};

ChapSteps chapSteps(const std::vector<KxRunRecord>& runs) {
    ChapSteps steps;
    for (const KxRunRecord& run : runs) {
        const Reach reach = reachOf(run);
        if (sets(run.command, "node.session.auth.authmethod")) {
            steps.method = reach;
        } else if (sets(run.command, "node.session.auth.username")) {
            steps.user = reach;
        } else if (sets(run.command, "node.session.auth.password")) {
            steps.password = reach;
        } else if (sets(run.command, "node.session.auth.username_in")) {
            steps.userIn = reach;
        } else if (sets(run.command, "node.session.auth.password_in")) {
            steps.passwordIn = reach;
        } else if (endsWith(run.command, " -l")) {
            steps.logon = reach;
        }
    }
    return steps;
}

const char* verb(Reach reach, bool several) {
    switch (reach) {
    case Reach::Done:
        return several ? "were set" : "was set";
    case Reach::Cut:
        return "may have been set";
    default:
        return several ? "were not set" : "was not set";
    }
}

// "CHAP: the authentication method and the user name were set, the password was not set; the
// node record now asks for CHAP"; with `mutual` the target's user name and password follow.
std::string chapState(const ChapSteps& steps, bool mutual) {
    struct Item {
        const char* name;
        Reach reach;
    };
    // Failed and not run leave the same: nothing of that step.
    auto norm = [](Reach r) { return r == Reach::Failed ? Reach::NotRun : r; };
    std::vector<Item> items = {{"the authentication method", norm(steps.method)},
                               {"the user name", norm(steps.user)},
                               {"the password", norm(steps.password)}};
    if (mutual) {
        items.push_back({"the target's user name", norm(steps.userIn)});
        items.push_back({"the target's password", norm(steps.passwordIn)});
    }
    std::string text = "CHAP: ";
    const size_t count = items.size();
    for (size_t i = 0; i < count;) {
        size_t j = i;
        while (j + 1 < count && items[j + 1].reach == items[i].reach) ++j;
        if (i > 0) text += ", ";
        for (size_t k = i; k <= j; ++k) {
            if (k > i) text += k == j ? " and " : ", ";
            text += items[k].name;
        }
        text += ' ';
        text += verb(items[i].reach, j > i);
        i = j + 1;
    }
    switch (steps.logon) {
    case Reach::Done:
        return text + "; the logon was made";
    case Reach::Cut:
        return text + "; the logon was stopped, and iscsid may still complete it (see iscsiadm -m session)";
    case Reach::Failed:
        text += "; the logon failed";
        break;
    case Reach::NotRun:
        break;
    }
    if (norm(steps.method) == Reach::Done) return text + "; the node record now asks for CHAP";
    if (norm(steps.method) == Reach::Cut) return text + "; the node record may now ask for CHAP";
    return text;
}

// What one run that changes the node database or the sessions leaves; empty for a report.
std::string changeOf(const KxRunRecord& run) {
    const Reach reach = reachOf(run);
    const std::string& c = run.command;
    const char* what = nullptr;
    const char* cut = nullptr;
    // A discovery that writes no record, and a check's reads, change nothing.
    if (has(c, " nonpersistent")) return "";
    if (has(c, "node.startup")) {
        what = "the update of node.startup";
        cut = "the update of node.startup was stopped: the node record may or may not have its new value";
    } else if (has(c, "node.session.auth.")) {
        what = "the update of the node record's CHAP setting";
        cut = "the update of the node record's CHAP setting was stopped: it may or may not have been made";
    } else if (has(c, "discovery.sendtargets.auth.")) {
        what = "the update of the discovery record's CHAP setting";
        cut = "the update of the discovery record's CHAP setting was stopped: it may or may not have been made";
    } else if (has(c, " -m discoverydb") && has(c, " -o new") && !has(c, " --discover")) {
        what = "the update of the discovery record";
        cut = "the update of the discovery record was stopped: it may or may not have been made";
    } else if (has(c, " --rescan") || (has(c, " -m session") && endsWith(c, " -R"))) {
        what = "the rescan";
        cut = "the rescan was stopped: the sizes and LUNs it would have found may not all be there";
    } else if (has(c, "resize map")) {
        what = "the resize of the map";
        cut = "the resize of the map was stopped: the map may or may not have its new size";
    } else if (has(c, " -m discovery")) {
        what = "the discovery";
        cut = "the discovery was stopped: the node records of the portal's targets may be incomplete";
    } else if (has(c, " -o delete")) {
        what = "the deletion of the node record";
        cut = "the deletion was stopped: the node record may or may not be gone";
    } else if (has(c, " -m node") && endsWith(c, " -l")) {
        what = "the logon";
        cut = "the logon was stopped, and iscsid may still complete it (see iscsiadm -m session)";
    } else if (has(c, " -m node") && endsWith(c, " -u")) {
        what = "the logoff";
        cut = "the logoff was stopped: the session may still be there";
    } else {
        return "";
    }
    switch (reach) {
    case Reach::Done:
        return std::string(what) + " was made";
    case Reach::Failed:
        return std::string(what) + " failed and changed nothing";
    case Reach::Cut:
        return cut;
    case Reach::NotRun:
        break;
    }
    return "";
}

}  // namespace

void reportSteps(const Invocation& inv, const std::vector<KxRunRecord>& runs, Outcome& outcome) {
    const bool chap = inv.command == "login" && inv.chap.user.has_value();
    const ChapSteps steps = chapSteps(runs);
    const bool chapChanged = steps.method == Reach::Done || steps.method == Reach::Cut;
    // A logon that failed after all three updates leaves the node record with what it was given,
    // as a CHAP logon is meant to; its failure's reason says the rest.
    const bool mutual = inv.chapIn.user.has_value();
    const bool chapComplete = steps.method == Reach::Done && steps.user == Reach::Done &&
                              steps.password == Reach::Done &&
                              (!mutual || (steps.userIn == Reach::Done && steps.passwordIn == Reach::Done));
    // A function of 1.2 says itself what a failed CHAP step left (its report is what `changed` comes
    // from); the operation of an older plug-in only logs it.
    const bool chapLeft = chap && !outcome.changed && outcome.status == kExitFailed && chapChanged && !chapComplete;
    if (outcome.stop.signal == 0 && !chapLeft) return;

    for (const KxRunRecord& run : runs) outcome.stop.steps.push_back(run.command + ": " + run.how);
    if (chap) {
        outcome.stop.state.push_back(chapState(steps, mutual));
        return;
    }
    for (const KxRunRecord& run : runs) {
        std::string change = changeOf(run);
        if (!change.empty()) outcome.stop.state.push_back(std::move(change));
    }
    if (outcome.stop.state.empty()) outcome.stop.state.push_back("nothing was changed");
}

}  // namespace kxcli
