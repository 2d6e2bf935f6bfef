/*
 * Draws numbers from the system's random source, or from a seeded generator when that source
 * fails. One processSeed gathers the inputs for a seed. The other takes the entropy, or chains the
 * remaining inputs through derivedSeed.
 */
#include "random_draws.h"

#include <unistd.h>

namespace dorvane {

RandomDraws::RandomDraws(Env& env, uint64_t fallbackSeed) : env_(&env), fallback_(fallbackSeed) {}

int64_t RandomDraws::between(int64_t low, int64_t high) {
  // For 1 to 60 the span is 60; a difference of UINT32_MAX would wrap it to 0.
  const auto span = static_cast<uint32_t>(high - low + 1);
  if (std::optional<uint32_t> fresh = env_->systemRandomBelow(span)) return low + *fresh;
  std::uniform_int_distribution<int64_t> numbers(low, high);
  return numbers(fallback_);
}

// Each step can be undone modulo 2^64, so different seeds never give the same result.
uint64_t derivedSeed(uint64_t seed) {
  uint64_t z = seed + 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

uint64_t processSeed(std::optional<uint64_t> entropy, const SeedFallback& fallback) {
  if (entropy) return *entropy;
  // Mixing between the parts keeps differences from cancelling: under plain xor, clocks of 1 and 2
  // would equal clocks of 2 and 1.
  uint64_t seed = derivedSeed(static_cast<uint64_t>(fallback.continuousNow.count()));
  seed = derivedSeed(seed ^ static_cast<uint64_t>(fallback.wallNow.count()));
  seed = derivedSeed(seed ^ (uint64_t{static_cast<uint32_t>(fallback.pid)} << 32 |
                             static_cast<uint32_t>(fallback.parentPid)));
  return derivedSeed(seed ^ fallback.stackPlace);
}

uint64_t processSeed(Env& env) {
  // Not std::random_device: statically linked, its source on Linux is
  // glibc's arc4random, which ends the process ("cannot get entropy") when
  // the kernel's source is refused and /dev/urandom is missing.
  std::optional<uint64_t> entropy;
  const std::optional<uint32_t> high = env.systemRandomBelow(UINT32_MAX);
  const std::optional<uint32_t> low = high ? env.systemRandomBelow(UINT32_MAX) : std::nullopt;
  // Half a reading is dropped; halves 1 and 2 give 2^32 + 2.
  if (high && low) entropy = uint64_t{*high} << 32 | *low;
  int onTheStack = 0;
  return processSeed(entropy, {.continuousNow = env.continuousNow(),
                               .wallNow = env.now().time_since_epoch(),
                               .pid = ::getpid(),
                               .parentPid = ::getppid(),
                               .stackPlace = reinterpret_cast<uintptr_t>(&onTheStack)});
}

}  // namespace dorvane
