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
// halfway: early, half its length in; nearlyDue: early, 10 s before its deadline
enum class Ended { onTime, halfway, nearlyDue, late5s, late6s, slept };
// rest: what is left of the wait the early cycle cut short, at most what the cycle asked for
enum class Wait { fixed, drawn, rest };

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
      {"the process's first report: a fleet may have started together", Ended::onTime, 60s, Wait::drawn},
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
      {"an early cycle that failed: 15 s, or sooner when the drawn wait it cut was due", Ended::halfway, 15s,
       Wait::rest},
      {"the report after it", Ended::onTime, 60s, Wait::drawn},
      {"a failed attempt after a wait 6 s late", Ended::late6s, 15s, Wait::fixed},
      {"the report after it", Ended::onTime, 60s, Wait::drawn},
      {"steady again", Ended::onTime, 60s, Wait::fixed},
      {"an early cycle that failed, 30 s before the cut wait was due: 15 s", Ended::halfway, 15s, Wait::rest},
      {"the report 15 s after it", Ended::onTime, 60s, Wait::drawn},
      {"steady", Ended::onTime, 60s, Wait::fixed},
      {"an early cycle that failed, 10 s before the cut wait was due: the next comes then", Ended::nearlyDue, 15s,
       Wait::rest},
      {"the report when the cut wait was due", Ended::onTime, 60s, Wait::drawn},
      {"steady again", Ended::onTime, 60s, Wait::fixed},
  };
  const int seeds = 120;
  std::vector<int> differing(std::size(steps));
  for (uint64_t seed = 0; seed < seeds; ++seed) {
    FakeEnv env;
    ReportSchedule schedule(poll, RandomDraws(env, seed));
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
                                     : step.before == Ended::nearlyDue ? -Time(10s)
                                                                     : Time(0));
        const bool early = step.before == Ended::halfway || step.before == Ended::nearlyDue;
        schedule.waitEnded({.early = early, .deadline = deadline, .end = end});
        now = end + 50ms;
        if (step.wait == Wait::rest) {
          const seconds rest = std::min(step.asked, std::max(poll.spreadWaitMin, std::chrono::ceil<seconds>(deadline - now)));
          EXPECT_EQ(schedule.waitAfter(step.asked, now), rest) << step.what;
          began = now, length = rest;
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
// deadline), never more than the fixed wait. After an early cycle whose
// report failed, the retry comes then too when that is sooner: the
// report that was due is not put off.
TEST(ReportSchedule, TheRestOfACutWaitIsBounded) {
  const PollSettings poll{.waitAfterReport = 60s, .waitOtherwise = 15s, .spreadWaitMin = 1s};
  const struct {
    seconds asked;  // by the early cycle: delivered, or not
    Time deadlineFromNow;
    seconds want;
  } cases[] = {
      {60s, Time(20s), 20s}, {60s, Time(19s) + 1ns, 20s}, {60s, Time(300ms), 1s}, {60s, -Time(2s), 1s},
      {60s, Time(0), 1s},    {15s, Time(40s), 15s},       {15s, Time(15s), 15s},  {15s, Time(9s) + 1ns, 10s},
      {15s, Time(300ms), 1s}, {15s, -Time(2s), 1s},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    ReportSchedule schedule(poll, RandomDraws(env, 3));
    const Time now = 1000s;
    schedule.waitAfter(60s, Time(900s));  // the first report's draw
    schedule.waitEnded({.deadline = Time(940s), .end = Time(940s)});
    schedule.waitAfter(60s, Time(940s));  // a wait of the machine's own rhythm
    schedule.waitEnded({.early = true, .deadline = now + c.deadlineFromNow, .end = now - 1s});
    EXPECT_EQ(schedule.waitAfter(c.asked, now), c.want) << c.asked.count() << " s asked, due in "
                                                        << c.deadlineFromNow.count() << " ns";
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
    FakeEnv env;
    ReportSchedule schedule(poll, RandomDraws(env, 42));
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
    FakeEnv env;
    ReportSchedule schedule(poll, RandomDraws(env, seed));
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

}  // namespace
}  // namespace dorvane
