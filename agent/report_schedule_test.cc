#include "report_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <set>
#include <vector>

#include "env_fake.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

using testing::FakeEnv;
using Time = Env::ContinuousTime;

// How the wait before a step ended.
enum class Ended { onTime, halfway, late5s, late6s, slept };  // halfway: early, half its length in
enum class Wait { fixed, drawn, rest };  // rest: what is left of the wait the early cycle cut short

// Which cycles draw, which keep the wait an early cycle cut short, and
// which keep the fixed waits. A draw can come out at 60 s itself (1 in
// 60), so the table runs over many seeds: a drawn step must differ from
// 60 s for nearly all of them, a fixed one never. Each cycle takes 50 ms.
TEST(ReportSchedule, DrawsOnlyAfterACycleManyMachinesMayHaveSharedAndKeepsTheRhythmAfterAnEarlyOne) {
  const PollSettings poll{.waitAfterReport = 60s, .waitOtherwise = 15s, .spreadWaitMin = 1s, .overdueAfter = 5s};
  const struct {
    const char* what;
    Ended before;    // how the wait before this cycle ended
    seconds asked;   // what the cycle's own rule asks for
    Wait wait;
  } steps[] = {
      {"the process's first report", Ended::onTime, 60s, Wait::fixed},
      {"then the steady state", Ended::onTime, 60s, Wait::fixed},
      {"a wait a little late (a busy machine)", Ended::late5s, 60s, Wait::fixed},
      {"a wait that ended long past its deadline (sleep)", Ended::slept, 60s, Wait::drawn},
      {"an early cycle cuts short the drawn wait", Ended::halfway, 60s, Wait::rest},
      {"the kept wait ends on time", Ended::onTime, 60s, Wait::fixed},
      {"an early cycle cuts short a fixed wait", Ended::halfway, 60s, Wait::rest},
      {"and another the kept one", Ended::halfway, 60s, Wait::rest},
      {"a failed attempt", Ended::onTime, 15s, Wait::fixed},
      {"an early cycle cuts short its retry wait: the network is back", Ended::halfway, 60s, Wait::drawn},
      {"on schedule", Ended::onTime, 60s, Wait::fixed},
      {"nobody at the console", Ended::onTime, 15s, Wait::fixed},
      {"the first report after that", Ended::onTime, 60s, Wait::drawn},
      {"an early cycle that failed", Ended::halfway, 15s, Wait::fixed},
      {"the report after it", Ended::onTime, 60s, Wait::drawn},
      {"a failed attempt after a wait 6 s late", Ended::late6s, 15s, Wait::fixed},
      {"the report after it", Ended::onTime, 60s, Wait::drawn},
      {"steady again", Ended::onTime, 60s, Wait::fixed},
  };
  const int seeds = 120;
  std::vector<int> differing(std::size(steps));
  for (uint64_t seed = 0; seed < seeds; ++seed) {
    ReportSchedule schedule(poll, seed);
    Time began{0};     // the last wait's start
    seconds length{0};  // and length
    for (size_t i = 0; i < std::size(steps); ++i) {
      const auto& step = steps[i];
      Time now = began;
      if (i > 0) {
        const Time deadline = began + length;
        const Time end = deadline + (step.before == Ended::late5s ? Time(5s)
                                     : step.before == Ended::late6s ? Time(6s)
                                     : step.before == Ended::slept ? Time(3600s)
                                     : step.before == Ended::halfway ? -Time(length) / 2
                                                                     : Time(0));
        schedule.waitEnded({.early = step.before == Ended::halfway, .deadline = deadline, .end = end});
        now = end + 50ms;
        if (step.wait == Wait::rest) {
          EXPECT_EQ(schedule.waitAfter(step.asked, now), std::chrono::ceil<seconds>(deadline - now)) << step.what;
          began = now, length = std::chrono::ceil<seconds>(deadline - now);
          continue;
        }
      }
      const seconds wait = schedule.waitAfter(step.asked, now);
      ASSERT_GE(wait, step.wait == Wait::drawn ? poll.spreadWaitMin : step.asked) << step.what;
      ASSERT_LE(wait, step.asked) << step.what;
      differing[i] += wait != step.asked;
      began = now, length = wait;
    }
  }
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].wait == Wait::drawn) {
      EXPECT_GT(differing[i], seeds * 9 / 10) << steps[i].what;  // 118 expected
    } else if (steps[i].wait == Wait::fixed) {
      EXPECT_EQ(differing[i], 0) << steps[i].what;
    }
  }
}

// What is left of a wait an early cycle cut short, in whole seconds: never
// less than the shortest draw (the early cycle itself ran past the old
// deadline), never more than the fixed wait.
TEST(ReportSchedule, TheRestOfACutWaitIsBounded) {
  const PollSettings poll{.waitAfterReport = 60s, .spreadWaitMin = 1s};
  const struct {
    Time deadlineFromNow;
    seconds want;
  } cases[] = {{Time(20s), 20s}, {Time(19s) + 1ns, 20s}, {Time(300ms), 1s}, {-Time(2s), 1s}, {Time(0), 1s}};
  for (const auto& c : cases) {
    ReportSchedule schedule(poll, 3);
    const Time now = 1000s;
    schedule.waitAfter(60s, Time(900s));
    schedule.waitEnded({.early = true, .deadline = now + c.deadlineFromNow, .end = now - 1s});
    EXPECT_EQ(schedule.waitAfter(60s, now), c.want) << c.deadlineFromNow.count();
  }
}

// Drawn waits cover the whole range evenly and never pass the fixed wait:
// a fleet in step spreads over the whole minute, and no machine waits
// longer between reports than it does without the draw.
TEST(ReportSchedule, DrawsEvenlyOverItsRangeAndNeverLongerThanTheFixedWait) {
  const struct {
    seconds low;
    seconds high;
  } ranges[] = {{1s, 60s}, {15s, 60s}, {60s, 60s}};
  for (const auto& range : ranges) {
    const PollSettings poll{.waitAfterReport = range.high, .spreadWaitMin = range.low};
    ReportSchedule schedule(poll, 42);
    std::vector<int> seen(static_cast<size_t>(range.high.count()) + 1);
    const int draws = 6000;
    for (int i = 0; i < draws; ++i) {
      schedule.waitEnded({.deadline = Time(0s), .end = Time(3600s)});  // slept
      const seconds wait = schedule.waitAfter(range.high, Time(3600s));
      ASSERT_GE(wait, range.low);
      ASSERT_LE(wait, range.high);
      ++seen.at(static_cast<size_t>(wait.count()));
    }
    const int values = static_cast<int>((range.high - range.low).count()) + 1;
    const double expected = double(draws) / values;
    for (auto s = range.low.count(); s <= range.high.count(); ++s) {
      // Binomial about `expected`: 6 standard deviations at most.
      EXPECT_NEAR(seen[static_cast<size_t>(s)], expected, 6 * std::sqrt(expected) + 0.5) << s << " s";
    }
  }
}

// Machines started together must draw apart: the same seed draws the same
// waits, different seeds do not; the derived stream differs from the one
// it came from.
TEST(ReportSchedule, SeedsDecideTheDraws) {
  const PollSettings poll;
  auto draws = [&](uint64_t seed) {
    ReportSchedule schedule(poll, seed);
    std::vector<int64_t> waits;
    for (int i = 0; i < 8; ++i) {
      schedule.waitEnded({.deadline = Time(0s), .end = Time(3600s)});  // slept
      waits.push_back(schedule.waitAfter(poll.waitAfterReport, Time(3600s)).count());
    }
    return waits;
  };
  EXPECT_EQ(draws(5), draws(5));
  EXPECT_NE(draws(5), draws(6));
  std::set<uint64_t> seeds{derivedSeed(0), derivedSeed(1), derivedSeed(2), 0, 1, 2};
  EXPECT_EQ(seeds.size(), 6u);
}

// Many Macs start their daemons with the same process ids, at much the same
// time after boot: two agents with one process id and one clock still get
// different seeds, from the system's random source; without one, every
// part of the fallback tells them apart.
TEST(ProcessSeed, DiffersBetweenProcessesWithOneProcessId) {
  FakeEnv env;
  env.setContinuous(42s);
  EXPECT_NE(processSeed(env), processSeed(env));  // from the system's source: 1 in 2^64 to fail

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
