// The frame that an operation, a node or CHAP worker and the MPIO lookup run in: a focus scope,
// then a log context, then the argument check, in this order, with every line under one tag. The frame is a plain local of
// the function, so both scopes close in reverse order on every path, also when an exception
// passes through; it catches nothing.
//
//   int LogOffFromISCSITarget_RedHat5(const char* portal, const char* iqn) {
//       Frame frame("LogOffFromISCSITarget_RedHat5");       // a worker: no logging value
//       if (!frame.ArgumentsPresent({portal, iqn})) return 0;
//       ...
//
// An operation of the Red Hat class gives the object's logging value, and every line of its
// frame carries it; a worker's frame (and the MPIO lookup's) writes its lines without one.
#pragma once

#include <initializer_list>
#include <string_view>

#include <kxplatform/EvDebug.h>
#include <kxplatform/KXPI_Focus.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

class Frame final : public LineSink {
public:
    // A worker's frame: its lines carry no logging value.
    explicit Frame(const char* tag);
    // An operation's frame: every line carries `logging`, the object's value.
    Frame(const char* tag, unsigned long long logging);

    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The argument check: true when no pointer in `args` is null. Otherwise writes "Invalid
    // parameters." at -1, once, and returns false.
    bool ArgumentsPresent(std::initializer_list<const void*> args);
    // The same check for an argument that is present but unusable: when `valid` is false, writes
    // that line and returns false.
    bool ArgumentsValid(bool valid);
    // The OS gate (KxOsGate.h): false, after "Currently not supported for this OS." at -1, when the
    // host is not Red Hat family Linux of release 5 or later.
    bool OsSupported();

    bool enabled(int level) const override;
    void line(int level, std::string_view text) override;

private:
    // Focus scopes open with the host's current focus.
    struct FocusScope {
        FocusScope();
        KXPI_PlatformBase scope;
    };

    // Members are made in this order and destroyed in the reverse one.
    FocusScope m_focus;
    EvEvent m_context;
    HostLogSink m_lines;
};

}  // namespace detail
}  // namespace kxiscsi
