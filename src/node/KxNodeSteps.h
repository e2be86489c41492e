// The node-database work of the 1.2 functions, step by step: discovery (with discovery CHAP),
// CHAP and mutual CHAP on a record, node.startup, logon, logoff and deletion, each through an
// iface record when one is named. Every step that changes the node database is written as an
// action line ("log on to iqn.x at 192.0.2.10:3260 (iface eth1)"); with `check` it is only
// written, so that a caller learns what a real run would change and nothing is changed. A step
// writes its action once it is made (with check: once it would be made); one that fails, or
// finds nothing to do, writes none. A record's iface, when it is not empty, goes on its command
// lines as -I NAME and into its actions as " (iface NAME)"; empty, iscsiadm chooses.
//
//   NodeSteps steps(frame, options.check);
//   if (!steps.CheckValues(options, portal, iqn, error)) return Failed(...);
//   NodeRecord record{iqn, given, -1, "", iface};   // iface "": iscsiadm's choice, no -I
//   bool already = false;
//   if (!steps.SetChap(record, options, error) || !steps.LogOn(record, already, error)) return Failed(...);
//   report.changed = steps.changed();
//   report.actions = steps.actions();
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kxiscsi/KxVolume.h>

#include "KxCallRecorder.h"
#include "KxLineSink.h"
#include "KxNodeErrors.h"
#include "KxNodeRecords.h"
#include "KxPortal.h"
#include "KxStateLock.h"

namespace kxiscsi {
namespace detail {

// options.ifaces as names; empty when iscsiadm is to choose.
std::vector<std::string> IfaceNames(const KxVolumeOptions& options);

// The node-database work of one call. Every step that would change the node database is written
// into actions(); with `check` it is only written there (and changed() says it would change);
// otherwise it runs under the host's lock, taken at the first such step and held until the object
// goes: a discovery under the whole node database's lock, every other change under the lock of
// its target's records. Read-only steps run in both modes. Each returns false with `error`
// explained (iscsiadm's exit status through IscsiadmFailure), after a line at -1.
class NodeSteps {
public:
    NodeSteps(LineSink& log, bool check);
    ~NodeSteps();
    NodeSteps(const NodeSteps&) = delete;
    NodeSteps& operator=(const NodeSteps&) = delete;

    // Lengths, line breaks and argument sizes of every value in options (portal, iqn, iface names,
    // every CHAP user and password) before any run; false with error naming which value (never
    // its text).
    bool CheckValues(const KxVolumeOptions& options, const char* portal, const char* iqn, Fault& error);
    // Before a read that a change of the whole node database is to follow (a discovery): iscsiadm
    // is there, and unless check the whole database's lock is held from now on, so that what is
    // read is still so when the change is made.
    bool Hold(const std::string& what, Fault& error) { return Ready(what, {}, error); }
    // Where the whole database's lock is held: from now on only `target`'s records are changed,
    // so the lock becomes that target's and the changes of other targets may run (nothing where
    // it cannot be narrowed at once: the whole database's stays).
    void NarrowLock(const std::string& target);
    // Read-only: the node records at `portal` (as iscsiadm's -p takes it), each with its iface.
    bool RecordsAt(const std::string& portal, std::vector<NodeRecord>& records, Fault& error);
    // Read-only: the node records (of `iqn` when given), each with its iface (NodeRecord.iface).
    bool Records(const std::string* iqn, std::vector<NodeRecord>& records, Fault& error);
    // sendtargets discovery of `portal` through `iface` (empty: iscsiadm's choice) by the portal's
    // discovery record (-m discoverydb -t sendtargets -p PORTAL [-I IFACE] --discover), with -o new:
    // records that exist keep every setting, and those the portal no longer offers stay; with check
    // -o nonpersistent, which writes nothing. The discovery record is made first where there is
    // none, and with discovery CHAP given its credentials are set in one update where they differ
    // (once per portal in a call). `found`: the records it reported (target, portal, tpgt; iface
    // as given).
    bool Discover(const std::string& portal, const std::string& iface, const char* chapUser, const char* chapPassword,
                  std::vector<NodeRecord>& found, Fault& error);
    // The ifaces a discovery through `iface` binds new records to: `iface` itself, or without one
    // every iface record of the tcp transport but default, else default. Empty with `error` when
    // the iface records cannot be read.
    std::vector<std::string> BoundIfaces(const std::string& iface, Fault& error);
    // Whether `iface` is named and the initiator has no iface record of that name; then `error`
    // says so ("no iface record NAME"). Asked where iscsiadm found no objects: a record through an
    // iface that does not exist cannot be there, and discovering would not make it.
    bool NoSuchIface(const std::string& iface, Fault& error);
    // The target's node records at `portal` (as the calls name it: `text`) through each iface of
    // `wanted` (one empty name: any iface of `named`, or any at all when `named` is empty), taken
    // from `records` (the target's records, as Records read them) or, where there is none, made by
    // a discovery of the portal through that iface (with discovery CHAP when it is given), after
    // which `records` is read again; with check, where nothing is written, the portal's answer
    // stands in for the records a discovery would make. `discovered` gets what was discovered
    // ("192.0.2.10 through iface eth1"). False with `error` when a discovery fails, or when the
    // portal does not offer the target (the targets it does offer in the hint).
    // `made`, where given, gets the records a discovery made, of every target the portal offers
    // (the portal's records before and after it, compared).
    bool EnsureRecords(const std::string& target, const Portal& portal, const std::string& text,
                       const std::vector<std::string>& named, const char* chapUser, const char* chapPassword,
                       std::vector<NodeRecord>& records, std::vector<std::string>& discovered, Fault& error,
                       std::vector<NodeRecord>* made = nullptr);
    // Deletes a record this call made ("take back node record ..."), as no change of the call's.
    bool TakeBack(const NodeRecord& record, Fault& error);
    // Sets back the CHAP settings this call changed on records that were there before it, as no
    // change of the call's; not on a record that `inUse` says a live session goes through (the
    // target took the new credentials there). Goes on past a record that fails; false with the
    // first failure in `error`.
    bool RestoreChap(Fault& error, const std::function<bool(const NodeRecord&)>& inUse);
    // Whether `record` is the target's at `portal` through `iface` (empty: through any iface of
    // `named`, or any at all when `named` is empty).
    static bool Matches(const NodeRecord& record, const std::string& target, const Portal& portal,
                        const std::string& iface, const std::vector<std::string>& named);
    // node.session.auth.* for CHAP (method CHAP, username, password) and mutual CHAP
    // (username_in, password_in; without mutual CHAP both cleared) on one record (target, portal,
    // iface; without an iface every record of the target at the portal), in one update of the
    // settings that do not hold their value yet: no action when all do.
    bool SetChap(const NodeRecord& record, const KxVolumeOptions& options, Fault& error);
    // node.startup and node.conn[0].startup = value ("automatic", "manual") on one record, in one
    // update; no action when both hold it already.
    bool SetStartup(const NodeRecord& record, const std::string& value, Fault& error);
    // The same with node.session.timeo.replacement_timeout = `replacementTimeout` seconds (0: as
    // it is), in the one update; `startup` empty keeps node.startup. An action for each setting
    // that the record holds another value of; none, and no run, where it holds both.
    bool SetStartup(const NodeRecord& record, const std::string& startup, int replacementTimeout, Fault& error);
    // Logon through one record (-m node -T -p [-I] -l); `already` when its session was there
    // (exit 15): no change.
    bool LogOn(const NodeRecord& record, bool& already, Fault& error);
    // Logoff of one record's sessions (-u); deletion of one record (-o delete).
    // `boundSeconds` (0: the host's default) bounds a logoff of a session in recovery, which
    // iscsid would otherwise let wait out its replacement_timeout.
    bool LogOff(const NodeRecord& record, Fault& error, int boundSeconds = 0);
    bool Delete(const NodeRecord& record, Fault& error);
    // Gives the host lock up (a wait that follows the changes need not hold it); a later change
    // takes it again.
    void ReleaseLock() { m_lock.reset(); }
    bool changed() const { return m_recorder.changed(); }
    std::vector<std::string> actions() const { return m_recorder.texts(); }
    // What the call did as values; the volume functions add their own steps to it.
    CallRecorder& recorder() { return m_recorder; }
    const CallRecorder& recorder() const { return m_recorder; }

private:
    // Before a step that changes the node database: iscsiadm is there and, unless check, a lock
    // that covers the step is held: that of `target`'s records, or with an empty target the whole
    // database's (taken now if it is not held yet; one of another target is given up first).
    // False with `error` for `what` ("discovery on portal P") when either is missing.
    bool Ready(const std::string& what, const std::string& target, Fault& error);
    // A logoff or deletion: done when iscsiadm exits 0, nothing to do (the line `none`) when it
    // finds nothing (21); the action is written when it is done. `busy`: the next step's id where
    // iscsiadm answers that a session is there (15).
    bool Undo(const std::string& what, const KxAction& action, const std::string& command, const std::string& none,
              const char* busy, Fault& error, int timeoutSeconds = 0);
    // Runs one command of a step, logged as `shown`; its error text, masked, in `err`.
    int Run(const std::string& command, const std::string& shown, std::string& err, int timeoutSeconds = 0);
    // The failure of a run of `shown` for `what`: its line at -1, `error` explained, and `step`
    // recorded as failed; `left`, what the step had changed by then, logged at -1 and said in the
    // error's message where it is given.
    bool Fail(const std::string& what, const std::string& shown, int result, const std::string& err, KxAction step,
              const char* left, Fault& error);
    void Secret(const char* text);
    // The discovery record of `portal` (`record`: its -m discoverydb command line): made where
    // there is none (`made`), with discovery CHAP given its credentials set where they differ.
    bool DiscoveryRecord(const std::string& record, const std::string& portal, const char* chapUser,
                         const char* chapPassword, bool& made, Fault& error);

    LineSink& m_log;
    const bool m_check;
    std::unique_ptr<StateLock> m_lock;  // taken at the first change
    CallRecorder m_recorder;
    unsigned long long m_runMark = 0;             // the host's run mark before the last run
    std::vector<std::string> m_discoveryRecords;  // portals whose discovery record this call has seen to
    // The CHAP settings this call changed, with what the record held before (RestoreChap).
    struct ChapBefore {
        NodeRecord record;
        std::vector<std::pair<std::string, std::string>> settings;  // key after node.session.auth., old value
    };
    std::vector<ChapBefore> m_chapBefore;
    // Copies of the secrets read from a record (its old passwords), kept where m_secrets can view
    // them; wiped when the steps go.
    std::deque<std::string> m_heldSecrets;
    bool m_mutual = false;  // a record got mutual CHAP in this call
    // The secrets of the call, read where the caller keeps them, to mask every error text.
    std::vector<std::string_view> m_secrets;
};

}  // namespace detail
}  // namespace kxiscsi
