// When the next cycle comes after a delivered report. Usually the fixed
// wait after a report; but a cycle whose moment many machines may have
// shared (the server or the network coming back, a new address handed to
// a whole network, a scheduled wake, a fleet started together) would keep
// them reporting in the same second of every minute for as long as they
// run. After such a cycle the wait is drawn at random instead, never
// longer than the fixed one, so that a fleet in step spreads over the
// whole minute within one cycle. Quiet cycles draw nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "settings.h"

namespace dorvane {

// How the wait before a cycle ended.
struct WaitEnding {
  bool early = false;  // the addresses changed
  // How far past its deadline it ended, or by how much it ended sooner
  // (negative) when it ended early.
  std::chrono::nanoseconds late{0};
};

class ReportSchedule {
 public:
  // `seed` is the process's own, so that machines started together draw
  // apart.
  ReportSchedule(const PollSettings& poll, uint64_t seed);

  // The wait after a cycle whose own rule (pollCycle) asked for `usual`.
  // Only the wait after a delivered report (poll.waitAfterReport) is ever
  // drawn, in [poll.spreadWaitMin, poll.waitAfterReport]: after the first
  // delivered report of the process, the first after cycles that
  // delivered none, and the first after a wait that ended early or more
  // than poll.overdueAfter past its deadline (the machine slept through
  // it, or the process was stopped).
  // REQUIRES: 0 < poll.spreadWaitMin <= poll.waitAfterReport.
  std::chrono::seconds waitAfter(std::chrono::seconds usual);

  // Tells the schedule how the wait before the next cycle ended.
  void waitEnded(const WaitEnding& ending);

 private:
  const PollSettings& poll_;
  std::mt19937_64 random_;
  // The next delivered report may come at a moment shared with many
  // machines. The process's first report is one.
  bool shared_ = true;
};

// The process's seed for its random draws: from the system's source of
// randomness, or, where it fails, from what differs between machines that
// started together (clocks to the nanosecond, process ids, where the
// system placed the stack), mixed.
uint64_t processSeed(std::chrono::nanoseconds continuousNow, std::chrono::nanoseconds wallNow);

// A second, independent stream from the same seed (splitmix64).
uint64_t derivedSeed(uint64_t seed);

}  // namespace dorvane
