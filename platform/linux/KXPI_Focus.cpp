// The instance focus: a per-thread text that scopes set and restore.
#include "kxplatform/KXPI_Focus.h"

#include <mutex>
#include <string>

namespace {

std::mutex g_processFocusMutex;
std::string g_processFocus;  // guarded by g_processFocusMutex

struct ThreadFocus {
    std::string text;
    bool own = false;  // false: the thread follows the process focus
};
thread_local ThreadFocus t_focus;

}  // namespace

const char* KXPI_Focus::getFocus() {
    if (!t_focus.own) {
        std::lock_guard<std::mutex> lock(g_processFocusMutex);
        // Assigning only on a change keeps earlier results of this thread valid.
        if (t_focus.text != g_processFocus) t_focus.text = g_processFocus;
    }
    return t_focus.text.c_str();
}

void KXPI_Focus::setProcessFocus(const char* focus) {
    std::lock_guard<std::mutex> lock(g_processFocusMutex);
    g_processFocus = focus != nullptr ? focus : "";
}

KXPI_PlatformBase::KXPI_PlatformBase() = default;

KXPI_PlatformBase::~KXPI_PlatformBase() {
    if (!m_set) return;
    t_focus.text = std::move(m_previous);
    t_focus.own = true;
}

void KXPI_PlatformBase::setFocus(const char* focus) {
    // `focus` is usually getFocus() itself, so it is copied before the thread's text changes.
    std::string next = focus != nullptr ? focus : "";
    if (!m_set) {
        m_previous = KXPI_Focus::getFocus();
        m_set = true;
    }
    t_focus.text = std::move(next);
    t_focus.own = true;
}
