// Running out of memory on purpose: while a FailingAllocations lives, every
// `operator new` of the chosen threads throws std::bad_alloc, as it would
// with memory exhausted (on this thread, optionally only after a number of
// allocations have gone through, to fail each allocation of an operation in
// turn). For tests of what a failed allocation leaves
// behind (descriptors, listings, locks).
//
// The library replaces the global operator new and delete (all in malloc
// and free), so it is linked only into the test programs that use it
// (dorvane_failing_allocations), never into the agent. Where a sanitizer's
// runtime owns operator new (ThreadSanitizer) nothing is replaced and
// available() is false: a test that needs failing allocations skips.
#pragma once

namespace dorvane::testing {

class FailingAllocations {
 public:
  enum class Where {
    kThisThread,    // the thread that made this object
    kOtherThreads,  // every thread but that one (a background thread's pass)
  };
  explicit FailingAllocations(Where where);
  // On this thread, the first `allowed` allocations go through and every
  // later one fails.
  explicit FailingAllocations(long allowed);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Allocations refused so far, on any thread, while any FailingAllocations
  // lived.
  static long refused();

  // False where allocations cannot be made to fail (see above).
  static bool available();

 private:
  Where where_;
};

}  // namespace dorvane::testing
