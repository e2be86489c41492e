// The host's lock (KxHostLock.h) around a change of iscsiadm's node database: a discovery holds
// the whole database's, a logon, logoff, deletion or record update that of its target's records
// (the CHAP updates with their logon as one). Reports take none.
#pragma once

#include <string>

#include <kxplatform/KxHostLock.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

class StateLock {
public:
    // The lock of `target`'s records; empty: of the whole node database.
    explicit StateLock(std::string target = {}) : m_lock(std::move(target)) {}
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Takes the lock, waiting while another state change of this host holds it: "Waiting for the
    // host lock [PATH]: another state change of the node database is running." (or, where the
    // target's lock is the one held, "Waiting for the lock of target [IQN] [PATH]: another state
    // change of its node records is running.") at 0 before the wait, "Got the host lock [PATH]
    // after N ms." (or "Got the lock of target [IQN] [PATH] after N ms.") at 0 after it. False,
    // after a line at -1 that ends "No command was run.", when the lock cannot be had (the wait
    // ran out, the host is stopping, or the lock file was refused). Held until the object goes
    // away.
    bool Take(LineSink& log);
    // The whole database's lock, held, becomes the lock of `target` alone (KxHostLock::narrowTo):
    // changes of other targets may run from now on. False where it stays the whole database's.
    bool NarrowTo(LineSink& log, const std::string& target);
    // The target whose records it locks; empty for the whole node database.
    const std::string& target() const { return m_lock.target(); }

private:
    KxHostLock m_lock;
};

}  // namespace detail
}  // namespace kxiscsi
