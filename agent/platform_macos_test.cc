// The Mac's facts the wait between cycles rests on, checked on a Mac. (The
// wait's contract, a deadline or a readable descriptor, is held to by
// platform_test.cc on every system.) Sleep cannot be caused on a test
// runner: a wait's ending at wake rests on the timer's flag,
// NOTE_MACH_CONTINUOUS_TIME.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(MacContinuousClock, IsTheSystemsClockThatCountsSleepInNanoseconds) {
  // clock_gettime's CLOCK_MONOTONIC_RAW is mach_continuous_time in
  // nanoseconds: a reading between two of its readings is on that clock, in
  // that unit. CLOCK_UPTIME_RAW (mach_absolute_time) stops in sleep, so it is
  // never ahead.
  const nanoseconds before(::clock_gettime_nsec_np(CLOCK_MONOTONIC_RAW));
  const nanoseconds now = continuousClockNow();
  const nanoseconds after(::clock_gettime_nsec_np(CLOCK_MONOTONIC_RAW));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GE(now, nanoseconds(::clock_gettime_nsec_np(CLOCK_UPTIME_RAW)) - 1ms);
}

// The wait's kqueue is left without close-on-exec: no child can have it.
TEST(MacKqueue, IsNotInheritedByAChild) {
  const UniqueFd queue(::kqueue());
  ASSERT_TRUE(queue.valid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(::fcntl(queue.get(), F_GETFD) == -1 && errno == EBADF ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child has the parent's kqueue";
}

}  // namespace
}  // namespace dorvane
