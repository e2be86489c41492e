// One lock for the whole host, held around every change of iscsiadm's node database (discovery,
// logon, logoff, deletion, the CHAP updates and their logon as one), so that no two such changes
// of any processes that use the plug-in ever overlap: two iscsiadm runs that change the database
// at once race (duplicate sessions, "Lock timed out" failures), and iscsiadm's own lock does not
// prevent it. Reports (the session report, the MPIO tool) take no lock.
//
//   KxHostLock lock;
//   std::string why;
//   KxHostLock::Status status = lock.tryTake(why);
//   if (status == KxHostLock::Busy) status = lock.take(why);   // after saying that it waits
//   if (status != KxHostLock::Held) ... fail with `why` ...
//
// It is flock(2) on /run/lock/kxiscsi/node-db.lock (/var/lock where there is no /run): a lock
// of one open file, so it also keeps apart two threads of one process, and the kernel drops it
// with the last descriptor, so the lock of a process that died never blocks the next one. While
// a thread holds it, every program that thread runs (KxProcess::system) inherits it as
// descriptor 3, so the lock lasts while the program runs even when its caller is killed.
// Only root creates the directory (0755) and the file (0600); both are refused, with the reason,
// when another user than root or the caller owns them, when others may write them, or when the
// file is no regular file of one link. The file is opened with O_NOFOLLOW and never truncated.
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

    KxHostLock();
    // Releases the lock when it is held.
    ~KxHostLock();
    KxHostLock(const KxHostLock&) = delete;
    KxHostLock& operator=(const KxHostLock&) = delete;

    // Takes the lock when it is free, without waiting. A thread that holds the lock already
    // through another object holds it again (the objects nest).
    Status tryTake(std::string& why);
    // Waits for the lock, at most `seconds`.
    Status take(std::string& why, int seconds = kWaitSeconds);
    // Gives the lock up; nothing when it is not held.
    void release();

    // The lock file.
    static std::string path();

private:
    int m_fd = -1;
    bool m_held = false;
    bool m_nested = false;
};
