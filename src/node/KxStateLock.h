// The host lock (KxHostLock.h) around a change of iscsiadm's node database: discovery, logon,
// logoff, deletion, and the CHAP updates with their logon as one. Reports take none.
#pragma once

#include <kxplatform/KxHostLock.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

class StateLock {
public:
    StateLock() = default;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Takes the lock, waiting while another state change of this host holds it: "Waiting for the
    // host lock [PATH]: another state change of the node database is running." at 0 before the
    // wait, "Got the host lock [PATH] after N ms." at 0 after it. False, after a line at -1
    // that ends "No command was run.", when the lock cannot be had (the wait ran out, the host is
    // stopping, or the lock file was refused). Held until the object goes away.
    bool Take(LineSink& log);

private:
    KxHostLock m_lock;
};

}  // namespace detail
}  // namespace kxiscsi
