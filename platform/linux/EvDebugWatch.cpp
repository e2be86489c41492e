#include "kxplatform/EvDebugWatch.h"

#include "EvDebugWatchHook.h"

namespace {
thread_local EvDebugWatch* t_watch = nullptr;
// Set while a watch looks at a record, so what it logs itself goes straight out.
thread_local bool t_inside = false;
}  // namespace

namespace kxplatform {

bool passWatch(EvDebugRecord& record) {
    if (t_watch == nullptr || t_inside) return true;
    t_inside = true;
    bool pass = true;
    try {
        pass = t_watch->seen(record);
    } catch (...) {
        t_inside = false;
        throw;
    }
    t_inside = false;
    return pass;
}

}  // namespace kxplatform

EvDebugWatch::EvDebugWatch() : m_previous(t_watch) {
    t_watch = this;
}

EvDebugWatch::~EvDebugWatch() {
    t_watch = m_previous;
}

bool EvDebugWatch::forward(const EvDebugRecord& record) {
    if (m_previous == nullptr) return true;
    // What the watch before this one logs itself goes straight out, here as in passWatch.
    const bool inside = t_inside;
    t_inside = true;
    bool pass = true;
    try {
        pass = m_previous->seen(record);
    } catch (...) {
        t_inside = inside;
        throw;
    }
    t_inside = inside;
    return pass;
}

void EvDebugWatch::write(const EvDebugRecord& record) {
    kxplatform::writeRecordTo(record.sink, record.formatted);
}
