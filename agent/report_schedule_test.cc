#include "report_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <set>
#include <vector>

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr WaitEnding kOnTime{};
constexpr WaitEnding kEarly{.early = true, .late = -40s};

// Which cycles draw: a table of (how the wait before it ended, what the
// cycle asked for) and whether its wait is drawn. A draw can come out at
// 60 s itself (1 in 60), so the table runs over many seeds: a drawn step
// must differ from 60 s for nearly all of them, a fixed one never.
TEST(ReportSchedule, DrawsOnlyAfterACycleManyMachinesMayHaveShared) {
  const PollSettings poll{.waitAfterReport = 60s, .waitOtherwise = 15s, .spreadWaitMin = 1s, .overdueAfter = 5s};
  const struct {
    const char* what;
    WaitEnding before;  // how the wait before this cycle ended
    seconds asked;      // what the cycle's own rule asks for
    bool drawn;
  } steps[] = {
      {"the process's first report", kOnTime, 60s, true},
      {"then the steady state", kOnTime, 60s, false},
      {"and again", kOnTime, 60s, false},
      {"a wait a little late (a busy machine)", {.late = 5s}, 60s, false},
      {"a wait that ended long past its deadline (sleep)", {.late = 5s + 1ns}, 60s, true},
      {"a failed attempt", kOnTime, 15s, false},
      {"another", kOnTime, 15s, false},
      {"the first report after them", kOnTime, 60s, true},
      {"nobody at the console", kOnTime, 15s, false},
      {"the first report after that", kOnTime, 60s, true},
      {"an early cycle (new address)", kEarly, 60s, true},
      {"a drawn wait ended on time", kOnTime, 60s, false},
      {"an early cycle that failed", kEarly, 15s, false},
      {"the report after it", kOnTime, 60s, true},
      {"an overdue wait whose cycle failed", {.late = 3600s}, 15s, false},
      {"the report after it", kOnTime, 60s, true},
      {"steady again", kOnTime, 60s, false},
  };
  const int seeds = 120;
  std::vector<int> differing(std::size(steps));
  for (uint64_t seed = 0; seed < seeds; ++seed) {
    ReportSchedule schedule(poll, seed);
    for (size_t i = 0; i < std::size(steps); ++i) {
      if (i > 0) schedule.waitEnded(steps[i].before);
      const seconds wait = schedule.waitAfter(steps[i].asked);
      ASSERT_GE(wait, steps[i].drawn ? poll.spreadWaitMin : steps[i].asked) << steps[i].what;
      ASSERT_LE(wait, steps[i].asked) << steps[i].what;
      differing[i] += wait != steps[i].asked;
    }
  }
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].drawn) {
      EXPECT_GT(differing[i], seeds * 9 / 10) << steps[i].what;  // 118 expected
    } else {
      EXPECT_EQ(differing[i], 0) << steps[i].what;
    }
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
      schedule.waitEnded(kEarly);
      const seconds wait = schedule.waitAfter(range.high);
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
      schedule.waitEnded(kEarly);
      waits.push_back(schedule.waitAfter(poll.waitAfterReport).count());
    }
    return waits;
  };
  EXPECT_EQ(draws(5), draws(5));
  EXPECT_NE(draws(5), draws(6));
  std::set<uint64_t> seeds{derivedSeed(0), derivedSeed(1), derivedSeed(2), 0, 1, 2};
  EXPECT_EQ(seeds.size(), 6u);
  EXPECT_NE(processSeed(1s, 2s), processSeed(1s, 2s));  // from the system's source: 1 in 2^64 to fail
}

}  // namespace
}  // namespace dorvane
