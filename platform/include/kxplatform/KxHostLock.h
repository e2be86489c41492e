// The host's locks around changes of iscsiadm's node database, so that no two changes of one
// target's records by any processes that use the plug-in ever overlap, and nothing overlaps a
// change of the whole database: two logons of one target at once race (duplicate sessions), two
// updates of one record lose one, and a discovery writes the records of every target its portal
// offers. iscsiadm's own lock does not prevent it: open-iscsi takes it around each read or write of
// one record file (idbm_lock in usr/idbm.c), never around a logon's check-then-act, and it gives
// up waiting after 30 s and goes on. Reports (the session report, the MPIO tool) take no lock.
//
// Two scopes:
//   - the whole node database (a discovery, or a change that may reach the records of several
//     targets): KxHostLock(); exclusive;
//   - one target's records (logon, logoff, deletion, CHAP and node.startup updates of that
//     target): KxHostLock("iqn.x"); shared with the changes of every other target, exclusive
//     with those of the same target and with any change of the whole database.
//
//   KxHostLock lock(target);                                   // or KxHostLock lock; for all
//   std::string why;
//   KxHostLock::Status status = lock.tryTake(why);
//   if (status == KxHostLock::Busy) status = lock.take(why);   // after saying that it waits
//   if (status != KxHostLock::Held) ... fail with `why` ...
//
// Both are flock(2): the host's on /run/lock/kxiscsi/node-db.lock (/var/lock where there is no
// /run), exclusive for the whole database and shared for a target; a target's own on
// /run/lock/kxiscsi/targets/NAME.lock (NAME the target's name, its bytes other than
// [A-Za-z0-9.:-] written as %XX), always exclusive, taken after the host's. A lock of one open
// file, so it also keeps apart two threads of one process, and the kernel drops it with the last
// descriptor, so the lock of a process that died never blocks the next one. While a thread holds
// it, every program that thread runs (KxProcess::system) inherits the host's lock as descriptor 3
// and a target's as descriptor 4, so the lock lasts while the program runs even when its caller
// is killed. Only root creates the directories (0755) and the files (0600); each is refused, with
// the reason, when another user than root or the caller owns it, when others may write it, or
// when a file is no regular file of one link. Files are opened with O_NOFOLLOW and never
// truncated.
#pragma once

#include <string>

#include "KxPlatformExport.h"

class KXPLATFORM_API KxHostLock {
public:
    enum Status {
        Held,      // this object holds the lock
        Busy,      // another holder has it (tryTake only)
        TimedOut,  // take waited its time and another holder still has it
        Stopping,  // the host began to stop (KxProcess::beginStop) before the lock was free
        Failed,    // the lock cannot be used; `why` says why
    };
    // How long take() waits: longer than iscsiadm's worst logon (about 120 s of retries, plus 30 s
    // for its own lock) plus what a CHAP logon adds, short enough that a stuck holder is reported.
    static constexpr int kWaitSeconds = 300;

    // The lock of the whole node database.
    KxHostLock();
    // The lock of the records of `target` (empty: of the whole node database).
    explicit KxHostLock(std::string target);
    // Releases the lock when it is held.
    ~KxHostLock();
    KxHostLock(const KxHostLock&) = delete;
    KxHostLock& operator=(const KxHostLock&) = delete;

    // Takes the lock when it is free, without waiting. A thread that holds a lock already through
    // another object holds this one again where that one covers it (the objects nest): the whole
    // database's covers everything, a target's covers that target. One that does not cover it
    // (another target's, or a target's where the whole database's is asked for) cannot be taken
    // inside it: Failed, since waiting there could wait for ever.
    Status tryTake(std::string& why);
    // Waits for the lock, at most `seconds`.
    Status take(std::string& why, int seconds = kWaitSeconds);
    // Gives the lock up; nothing when it is not held.
    void release();

    // Makes the held lock of the whole database the lock of `target` alone: the target's lock is
    // taken and the host's becomes shared, without a moment in which no lock of ours covers the
    // target's records. False, with the whole database's lock kept as it was, where it cannot be
    // done at once (the target's lock is busy, the object nests in another, or it holds a
    // target's lock already).
    bool narrowTo(const std::string& target);

    // The target this object locks; empty for the whole node database.
    const std::string& target() const { return m_target; }
    // The lock file that the last answer of tryTake or take was about (the one busy, the one that
    // could not be used, the last one taken): path(), or targetPath(target()).
    const std::string& answerPath() const { return m_answer; }

    // The host's lock file.
    static std::string path();
    // The lock file of `target`'s records.
    static std::string targetPath(const std::string& target);

private:
    std::string m_target;
    std::string m_answer;
    int m_fd = -1;        // the host's lock file
    int m_targetFd = -1;  // the target's
    bool m_held = false;
    bool m_nested = false;
};
