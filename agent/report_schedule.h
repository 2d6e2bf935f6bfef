// When the next cycle comes after a delivered report. Usually the fixed
// wait after a report; but a cycle whose moment many machines may have
// shared (the process's start, as a fleet powered on or updated together
// has; the server or the network coming back; a scheduled wake) would
// keep them reporting in the same second of
// every minute for as long as they run. After such a cycle the wait is
// drawn at random instead, never longer than the fixed one, so that a
// fleet in step spreads over the whole minute within one cycle. An early
// cycle (new addresses) keeps the machine's place in the minute: the next
// cycle comes when the wait it cut short was due, or sooner when the
// early cycle's report failed. Quiet cycles draw nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "env.h"
#include "random_draws.h"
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
  // Draws from `draws`.
  ReportSchedule(const PollSettings& poll, RandomDraws draws);

  // The wait from `now` after a cycle whose own rule (pollCycle) asked for
  // `usual`. Only the wait after a delivered report (poll.waitAfterReport)
  // ever differs from it, and is never longer:
  // - drawn in [poll.spreadWaitMin, poll.waitAfterReport] after the
  //   process's first delivered report, the first after cycles that
  //   delivered none, and the first after a wait that ended more than
  //   poll.overdueAfter past its deadline (the machine slept through it,
  //   or the process was stopped);
  // - after an early cycle, what is left of the wait it cut short (whole
  //   seconds, rounded up, at least poll.spreadWaitMin), when that wait
  //   followed a report of the machine's own rhythm; drawn when it
  //   followed one of the moments above.
  // After an early cycle that delivered nothing, `usual` is shortened to
  // what is left of the wait it cut short (as above) when that comes
  // first, so that a failed early attempt never puts off the report that
  // was due.
  // REQUIRES: 0 < poll.spreadWaitMin <= poll.waitAfterReport.
  std::chrono::seconds waitAfter(std::chrono::seconds usual, Env::ContinuousTime now);

  // Tells the schedule how the wait before the next cycle ended.
  void waitEnded(const WaitEnding& ending);

 private:
  const PollSettings& poll_;
  RandomDraws draws_;
  // The next delivered report may come at a moment shared with many
  // machines: the process's first may (machines powered on together).
  bool shared_ = true;
  // An early cycle cut short the wait that ends then.
  std::optional<Env::ContinuousTime> keptDeadline_;
};

}  // namespace dorvane
