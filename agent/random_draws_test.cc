#include "random_draws.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "env_fake.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;

// Each number comes from the system's source, placed in the range asked
// for; only where the source fails does the seeded stream give it, and
// then the same seed gives the same numbers.
TEST(RandomDraws, TakesEachNumberFromTheSystemAndFromItsSeedOnlyWhereThatFails) {
  const struct {
    int64_t low, high;
    uint32_t fromSystem;
    int64_t want;
  } cases[] = {
      {1, 60, 0, 1}, {1, 60, 59, 60}, {1, 60, 60, 1}, {1000, 3000, 2000, 3000}, {-5, 5, 3, -2}, {7, 7, 12345, 7},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.randomValues = {c.fromSystem};
    RandomDraws draws(env, 1);
    EXPECT_EQ(draws.between(c.low, c.high), c.want) << c.low << ".." << c.high << " from " << c.fromSystem;
  }

  auto fallbackDraws = [](FakeEnv& env, uint64_t seed) {
    RandomDraws draws(env, seed);
    std::vector<int64_t> numbers;
    for (int i = 0; i < 8; ++i) numbers.push_back(draws.between(0, 1'000'000));
    return numbers;
  };
  FakeEnv failing;
  const std::vector<int64_t> first = fallbackDraws(failing, 5);
  EXPECT_EQ(failing.randomAsked, 8);  // the system is asked at every draw
  EXPECT_EQ(first, fallbackDraws(failing, 5));
  EXPECT_NE(first, fallbackDraws(failing, 6));
  for (int64_t number : first) {
    EXPECT_GE(number, 0);
    EXPECT_LE(number, 1'000'000);
  }
  // A source that fails now and then: the stream fills in only those.
  FakeEnv fitful;
  fitful.randomValues = {10, 20};
  RandomDraws draws(fitful, 5);
  EXPECT_EQ(draws.between(0, 1'000'000), 10);
  EXPECT_EQ(draws.between(0, 1'000'000), 20);
  EXPECT_EQ(draws.between(0, 1'000'000), first[0]);
}

// A copy of a running process (here a fork, as a virtual machine's
// snapshot restored elsewhere) draws apart from the original: nothing in
// the process decides the next number. A seeded stream alone would draw
// the same numbers in both.
TEST(RandomDraws, ACopyOfTheRunningProcessDrawsApart) {
  PosixEnv env;
  RandomDraws draws(env, 42);
  draws.between(1, 60);  // seeded and drawing before the copy
  auto next = [&] {
    std::array<int64_t, 4> numbers{};
    for (auto& number : numbers) number = draws.between(0, int64_t{UINT32_MAX} - 1);
    return numbers;
  };
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto numbers = next();
    const bool written = ::write(pipeEnds[1], numbers.data(), sizeof numbers) == static_cast<ssize_t>(sizeof numbers);
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  const auto parent = next();
  std::array<int64_t, 4> copy{};
  const ssize_t got = ::read(pipeEnds[0], copy.data(), sizeof copy);
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof copy));
  EXPECT_NE(parent, copy);  // alike by chance: 1 in 2^128
}

// Many Macs start their daemons with the same process ids, at much the same
// time after boot: two agents with one process id and one clock still get
// different seeds, from the system's random source; without one, every
// part of the fallback tells them apart.
TEST(ProcessSeed, DiffersBetweenProcessesWithOneProcessId) {
  PosixEnv system;
  EXPECT_NE(processSeed(system), processSeed(system));  // from the system's source: 1 in 2^64 to fail
  FakeEnv env;
  env.randomValues = {1, 2};
  EXPECT_EQ(processSeed(env), uint64_t{1} << 32 | 2);

  EXPECT_NE(processSeed(1, {}), processSeed(2, {}));
  const SeedFallback base{
      .continuousNow = 42'000'000'017ns, .wallNow = 1'800'000'000s, .pid = 88, .parentPid = 1, .stackPlace = 0x7ff0'0000};
  const struct {
    const char* what;
    SeedFallback other;
  } cases[] = {
      {"the continuous clock", {base.continuousNow + 1ns, base.wallNow, base.pid, base.parentPid, base.stackPlace}},
      {"the wall clock", {base.continuousNow, base.wallNow + 1ns, base.pid, base.parentPid, base.stackPlace}},
      {"the process id", {base.continuousNow, base.wallNow, base.pid + 1, base.parentPid, base.stackPlace}},
      {"the parent's process id", {base.continuousNow, base.wallNow, base.pid, base.parentPid + 1, base.stackPlace}},
      {"the stack's place", {base.continuousNow, base.wallNow, base.pid, base.parentPid, base.stackPlace + 16}},
  };
  for (const auto& c : cases) EXPECT_NE(processSeed(std::nullopt, base), processSeed(std::nullopt, c.other)) << c.what;
}

}  // namespace
}  // namespace dorvane
