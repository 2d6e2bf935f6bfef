/*
 * Puts the unaligned forms of operator new behind one gate, allocate, which calls malloc or
 * refuses according to a countdown for the calling thread and a flag for the other threads. A
 * FailingAllocations sets that state when made and turns it off when destroyed; it must die on the
 * thread that made it, since the countdown and the exemption are thread-local. The gate refuses
 * with null, which the throwing forms turn into std::bad_alloc and the nothrow forms pass on.
 */
#include "failing_allocations.h"

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace dorvane::testing {
namespace {

// Allocations this thread may still make before they fail; negative: this
// thread's allocations do not fail.
thread_local long tAllowedBeforeFailing = -1;
thread_local bool tExempt = false;
std::atomic<bool> gOtherThreadsFail{false};
std::atomic<long> gRefused{0};

[[maybe_unused]] void* allocate(std::size_t size) {
  // Read before the countdown moves, so the allocation that takes it from 1 to 0 still succeeds:
  // with 2 allowed, the third is the first refused. It then stays at 0.
  const bool thisThreadFails = tAllowedBeforeFailing == 0;
  if (tAllowedBeforeFailing > 0) --tAllowedBeforeFailing;
  if (thisThreadFails || (gOtherThreadsFail.load(std::memory_order_relaxed) && !tExempt)) {
    gRefused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // malloc(0) may return null, which callers would take for a refusal.
  return ::malloc(size == 0 ? 1 : size);
}

}  // namespace

FailingAllocations::FailingAllocations(Where where) : where_(where) {
  if (where_ == Where::kThisThread) {
    tAllowedBeforeFailing = 0;
  } else {
    // Set before the flag goes up, so this thread is never refused by its own request.
    tExempt = true;
    gOtherThreadsFail.store(true);
  }
}

FailingAllocations::FailingAllocations(long allowed) : where_(Where::kThisThread) {
  tAllowedBeforeFailing = allowed;
}

FailingAllocations::~FailingAllocations() {
  if (where_ == Where::kThisThread) {
    tAllowedBeforeFailing = -1;
  } else {
    gOtherThreadsFail.store(false);
    tExempt = false;
  }
}

long FailingAllocations::refused() { return gRefused.load(); }

#ifdef DORVANE_RUNTIME_OWNS_OPERATOR_NEW
bool FailingAllocations::available() { return false; }
#else
bool FailingAllocations::available() { return true; }
#endif

}  // namespace dorvane::testing

#ifndef DORVANE_RUNTIME_OWNS_OPERATOR_NEW
// The replacements: plain malloc and free, failing when armed. Aligned
// forms are left to the library (nothing under test uses them).
void* operator new(std::size_t size) {
  if (void* p = dorvane::testing::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = dorvane::testing::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return dorvane::testing::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return dorvane::testing::allocate(size); }
void operator delete(void* p) noexcept { ::free(p); }
void operator delete[](void* p) noexcept { ::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::free(p); }
void operator delete[](void* p, std::size_t) noexcept { ::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::free(p); }
#endif
