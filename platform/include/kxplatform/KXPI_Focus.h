// The instance focus: which host instance a call works for. A focus scope (KXPI_PlatformBase with
// setFocus) makes its text the thread's current focus until the scope ends, when the previous
// focus comes back. Log records written inside a scope with a non-empty focus name it. Scopes
// nest; each belongs to the thread that made it.
#pragma once

#include <string>

#include "KxPlatformExport.h"

class KXPLATFORM_API KXPI_Focus {
public:
    // The thread's current focus; "" when none was set. Never null; valid until the thread's
    // focus next changes.
    static const char* getFocus();
    // The process-wide focus that threads start with (the host sets it once, at start-up).
    static void setProcessFocus(const char* focus);
};

class KXPLATFORM_API KXPI_PlatformBase {
public:
    KXPI_PlatformBase();
    ~KXPI_PlatformBase();
    KXPI_PlatformBase(const KXPI_PlatformBase&) = delete;
    KXPI_PlatformBase& operator=(const KXPI_PlatformBase&) = delete;

    // Makes `focus` (null counts as "") the thread's focus until this scope ends; calling it again
    // on the same scope replaces the text, and the end still restores the focus from before the
    // first call.
    void setFocus(const char* focus);

private:
    std::string m_previous;
    bool m_set = false;
};
