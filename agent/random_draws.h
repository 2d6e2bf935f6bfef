// The agent's random draws: the settle after an address change and the
// wait drawn after a moment many machines may have shared. Each number
// comes fresh from the system's own random source, so that nothing drawn
// depends on state in this process: copies of one running agent (a
// virtual machine's snapshot restored on many machines) draw apart like
// any other machines. Where that source fails (a sandbox that refuses it,
// a kernel without it), the number comes from a stream of this object's
// own, started from a seed mixed of what tells machines apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "env.h"

namespace dorvane {

class RandomDraws {
 public:
  // `fallbackSeed` starts the stream drawn from where the system's source
  // fails; objects that must not draw alike there get different seeds.
  // REQUIRES: `env` outlives this.
  RandomDraws(Env& env, uint64_t fallbackSeed);

  // A whole number drawn evenly from [low, high]. Never fails, never
  // blocks.
  // REQUIRES: low <= high, high - low < UINT32_MAX.
  int64_t between(int64_t low, int64_t high);

 private:
  Env* env_;
  std::mt19937_64 fallback_;
};

// What tells apart machines that started together, for a seed where the
// system's random source fails: boot sequences often give daemons the
// same process ids and nearly the same clocks, while address space layout
// randomisation places the stack differently.
struct SeedFallback {
  std::chrono::nanoseconds continuousNow{0};
  std::chrono::nanoseconds wallNow{0};
  pid_t pid = 0;
  pid_t parentPid = 0;
  uintptr_t stackPlace = 0;
};

// The process's seed for the streams above: the system's random source's
// reading (`entropy`), or, without one, every part of `fallback`, each
// mixed before the next.
uint64_t processSeed(std::optional<uint64_t> entropy, const SeedFallback& fallback);
// The same for this process now: the system's source through `env`, and
// `env`'s clocks. Never fails and never ends the process, whatever the
// system refuses.
uint64_t processSeed(Env& env);

// A second, independent stream from the same seed (splitmix64).
uint64_t derivedSeed(uint64_t seed);

}  // namespace dorvane
