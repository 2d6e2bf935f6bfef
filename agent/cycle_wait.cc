#include "cycle_wait.h"

namespace dorvane {

CycleWait::CycleWait(Env& env, AddressWatch& watch, const PollSettings& poll, uint64_t seed)
    : env_(env), watch_(watch), poll_(poll), random_(seed) {}

// Placeholder: waits the full time, watching nothing yet.
WaitResult CycleWait::waitFor(std::chrono::seconds wait) {
  const Env::ContinuousTime deadline = env_.continuousNow() + wait;
  while (env_.continuousNow() < deadline) env_.waitUntil(deadline, -1);
  return WaitResult{};
}

}  // namespace dorvane
