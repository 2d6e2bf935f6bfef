/*
 * Picks the next wait from what the cycle asked for and how the previous wait ended. waitEnded
 * notes the ending in shared_ or keptDeadline_. It must therefore run before the same cycle's
 * waitAfter, which reads them.
 */
#include "report_schedule.h"

#include <algorithm>
#include <utility>

namespace dorvane {

ReportSchedule::ReportSchedule(const PollSettings& poll, RandomDraws draws) : poll_(poll), draws_(draws) {}

std::chrono::seconds ReportSchedule::waitAfter(std::chrono::seconds usual, Env::ContinuousTime now) {
  // Cleared on every call, so a kept deadline shapes one wait only.
  const std::optional<Env::ContinuousTime> kept = std::exchange(keptDeadline_, std::nullopt);
  const auto keptLeft = [&] {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*kept - now);
    return std::clamp(left, poll_.spreadWaitMin, poll_.waitAfterReport);
  };
  if (usual != poll_.waitAfterReport) {
    shared_ = true;  // nothing delivered: the next report may be the fleet's return
    return kept ? std::min(usual, keptLeft()) : usual;
  }
  if (kept) return keptLeft();
  if (!shared_) return usual;
  shared_ = false;
  return std::chrono::seconds(draws_.between(poll_.spreadWaitMin.count(), poll_.waitAfterReport.count()));
}

void ReportSchedule::waitEnded(const WaitEnding& ending) {
  if (ending.end - ending.deadline > poll_.overdueAfter) {
    shared_ = true;
  } else if (ending.early && !shared_) {
    // While shared_ is set no deadline is kept, so a delivered early cycle draws.
    keptDeadline_ = ending.deadline;
  }
}

}  // namespace dorvane
