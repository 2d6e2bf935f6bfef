#include "report_schedule.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace dorvane {

ReportSchedule::ReportSchedule(const PollSettings& poll, uint64_t seed) : poll_(poll), random_(seed) {}

std::chrono::seconds ReportSchedule::waitAfter(std::chrono::seconds usual, Env::ContinuousTime now) {
  const std::optional<Env::ContinuousTime> kept = std::exchange(keptDeadline_, std::nullopt);
  if (usual != poll_.waitAfterReport) {
    shared_ = true;  // nothing delivered: the next report may be the fleet's return
    return usual;
  }
  if (kept) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*kept - now);
    return std::clamp(left, poll_.spreadWaitMin, poll_.waitAfterReport);
  }
  if (!shared_) return usual;
  shared_ = false;
  std::uniform_int_distribution<int64_t> seconds(poll_.spreadWaitMin.count(), poll_.waitAfterReport.count());
  return std::chrono::seconds(seconds(random_));
}

void ReportSchedule::waitEnded(const WaitEnding& ending) {
  if (ending.end - ending.deadline > poll_.overdueAfter) {
    shared_ = true;
  } else if (ending.early && !shared_) {
    keptDeadline_ = ending.deadline;
  }
}

uint64_t derivedSeed(uint64_t seed) {
  uint64_t z = seed + 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

uint64_t processSeed(std::optional<uint64_t> entropy, const SeedFallback& fallback) {
  if (entropy) return *entropy;
  uint64_t seed = derivedSeed(static_cast<uint64_t>(fallback.continuousNow.count()));
  seed = derivedSeed(seed ^ static_cast<uint64_t>(fallback.wallNow.count()));
  seed = derivedSeed(seed ^ (uint64_t{static_cast<uint32_t>(fallback.pid)} << 32 |
                             static_cast<uint32_t>(fallback.parentPid)));
  return derivedSeed(seed ^ fallback.stackPlace);
}

uint64_t processSeed(Env& env) {
  std::optional<uint64_t> entropy;
  try {
    std::random_device device;
    entropy = uint64_t{device()} << 32 | device();
  } catch (const std::exception&) {
    // No random source: the fallback's parts still differ between machines.
  }
  int onTheStack = 0;
  return processSeed(entropy, {.continuousNow = env.continuousNow(),
                               .wallNow = env.now().time_since_epoch(),
                               .pid = ::getpid(),
                               .parentPid = ::getppid(),
                               .stackPlace = reinterpret_cast<uintptr_t>(&onTheStack)});
}

}  // namespace dorvane
