#include "CountingAlloc.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

// Single-threaded benchmarks only: plain counters, no atomics in the way of what is measured.
// The sizes are what malloc really handed out, so the counts match the process's heap use.
namespace {
bool g_counting = false;
long long g_live = 0;
long long g_peak = 0;

void* Allocate(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    if (g_counting) {
        g_live += static_cast<long long>(malloc_usable_size(p));
        if (g_live > g_peak) g_peak = g_live;
    }
    return p;
}

void Release(void* p) noexcept {
    if (p == nullptr) return;
    if (g_counting) g_live -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

namespace countingalloc {
void Start() {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
}
void Stop() {
    g_counting = false;
}
long long Live() {
    return g_live;
}
long long Peak() {
    return g_peak;
}
}  // namespace countingalloc

void* operator new(size_t n) {
    return Allocate(n);
}
void* operator new[](size_t n) {
    return Allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
