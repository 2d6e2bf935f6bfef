// When the next cycle comes after a delivered report. Usually the fixed
// wait after a report; but a cycle whose moment many machines may have
// shared (the server or the network coming back, a scheduled wake) would
// keep them reporting in the same second of
// every minute for as long as they run. After such a cycle the wait is
// drawn at random instead, never longer than the fixed one, so that a
// fleet in step spreads over the whole minute within one cycle. An early
// cycle (new addresses) keeps the machine's place in the minute: the next
// cycle comes when the wait it cut short was due. Quiet cycles draw
// nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "env.h"
#include "settings.h"

namespace dorvane {

// How the wait before a cycle ended, on the continuous clock.
struct WaitEnding {
  bool early = false;  // the addresses changed
  Env::ContinuousTime deadline{0};
  Env::ContinuousTime end{0};
};

class ReportSchedule {
 public:
  // `seed` is the process's own, so that machines started together draw
  // apart.
  ReportSchedule(const PollSettings& poll, uint64_t seed);

  // The wait from `now` after a cycle whose own rule (pollCycle) asked for
  // `usual`. Only the wait after a delivered report (poll.waitAfterReport)
  // ever differs from it, and is never longer:
  // - drawn in [poll.spreadWaitMin, poll.waitAfterReport] after the first
  //   delivered report after cycles that delivered none (at start-up too:
  //   a fleet started while the server is away), and the first after a
  //   wait that ended more than
  //   poll.overdueAfter past its deadline (the machine slept through it,
  //   or the process was stopped);
  // - after an early cycle, what is left of the wait it cut short (whole
  //   seconds, rounded up, at least poll.spreadWaitMin), when that wait
  //   followed a report of the machine's own rhythm; drawn when it
  //   followed one of the moments above.
  // REQUIRES: 0 < poll.spreadWaitMin <= poll.waitAfterReport.
  std::chrono::seconds waitAfter(std::chrono::seconds usual, Env::ContinuousTime now);

  // Tells the schedule how the wait before the next cycle ended.
  void waitEnded(const WaitEnding& ending);

 private:
  const PollSettings& poll_;
  std::mt19937_64 random_;
  // The next delivered report may come at a moment shared with many
  // machines. Not the process's first: the first cycle comes at once, and
  // its wait is the fixed one.
  bool shared_ = false;
  // An early cycle cut short the wait that ends then.
  std::optional<Env::ContinuousTime> keptDeadline_;
};

// What tells apart machines that started together, for a seed where the
// system has no source of randomness: boot sequences often give daemons
// the same process ids and nearly the same clocks, while address space
// layout randomisation places the stack differently.
struct SeedFallback {
  std::chrono::nanoseconds continuousNow{0};
  std::chrono::nanoseconds wallNow{0};
  pid_t pid = 0;
  pid_t parentPid = 0;
  uintptr_t stackPlace = 0;
};

// The process's seed for its random draws: the system's random source's
// reading (`entropy`), or, without one, every part of `fallback`, each
// mixed before the next.
uint64_t processSeed(std::optional<uint64_t> entropy, const SeedFallback& fallback);
// The same for this process now, on `env`'s clocks.
uint64_t processSeed(Env& env);

// A second, independent stream from the same seed (splitmix64).
uint64_t derivedSeed(uint64_t seed);

}  // namespace dorvane
