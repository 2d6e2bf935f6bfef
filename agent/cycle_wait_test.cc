#include "cycle_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "address_watch_fake.h"
#include "env_fake.h"
#include "failing_allocations.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeAddressWatch;
using testing::FakeEnv;
using Time = Env::ContinuousTime;

constexpr int kWatched = FakeAddressWatch::kDescriptor;
const AddressSet kHome{"192.168.1.20"};
const AddressSet kOffice{"10.1.0.2", "2001:db8::2"};

// A settle of exactly `settle`, so that the tests can name each moment.
PollSettings settlingFor(std::chrono::milliseconds settle) {
  return PollSettings{.settleMin = settle, .settleMax = settle};
}

// The wall clock moves by `wallClockTick` at each reading: a test sets the
// date all the time with it.
struct Waiting {
  explicit Waiting(AddressSet addresses = kHome, PollSettings settings = settlingFor(2s), uint64_t seed = 1,
                   int64_t wallClockTick = 0)
      : env(1'700'000'000'000, wallClockTick), poll(settings), watch(env, std::move(addresses)),
        wait(env, watch, poll, RandomDraws(env, seed)) {}
  FakeEnv env;
  PollSettings poll;
  FakeAddressWatch watch;
  CycleWait wait;
};

TEST(CycleWait, AQuietNetworkCostsOneTimerPerWaitAndNoReading) {
  Waiting w;
  for (auto length : {60s, 15s, 60s}) {
    const Time start = w.env.continuousNow();
    const size_t before = w.env.waits.size();
    const WaitResult result = w.wait.waitFor(length);
    EXPECT_EQ(result.end, WaitResult::End::timeUp);
    EXPECT_FALSE(result.watchTrouble);
    ASSERT_EQ(w.env.waits.size(), before + 1);
    EXPECT_EQ(w.env.waits.back().deadline, start + length);
    EXPECT_EQ(w.env.waits.back().watched, kWatched);
  }
  EXPECT_EQ(w.watch.starts, 1);
  EXPECT_EQ(w.watch.reads, 1);  // the addresses the first cycle saw
}

// The deadline is on the continuous clock: a machine asleep past it ends
// the wait at wake, not a full wait later; setting the date (here at every
// reading of the wall clock) changes nothing.
TEST(CycleWait, AWaitThatFellDueAsleepEndsAtWakeAndTheDateChangesNothing) {
  Waiting asleep;
  asleep.env.asleepInNextWait = 1h;
  EXPECT_EQ(asleep.wait.waitFor(60s).end, WaitResult::End::timeUp);
  EXPECT_EQ(asleep.env.continuousNow(), 1h);
  EXPECT_EQ(asleep.env.waits.size(), 1u);

  Waiting dated(kHome, settlingFor(2s), 1, -86'400'000);  // a day back at every reading
  dated.wait.waitFor(60s);
  dated.wait.waitFor(15s);
  ASSERT_EQ(dated.env.waits.size(), 2u);
  EXPECT_EQ(dated.env.waits[0].deadline, 60s);
  EXPECT_EQ(dated.env.waits[1].deadline, 75s);
}

// The first news of a batch starts the settle; the addresses are judged
// when it is over, whatever came in between.
TEST(CycleWait, NewAddressesEndTheWaitAfterTheSettle) {
  Waiting w;
  w.watch.changeAt(10s, {"192.168.1.20", "2001:db8::7"});
  w.watch.changeAt(11s, kOffice);
  w.watch.changeAt(11500ms, AddressSet{"10.1.0.2"});
  w.watch.changeAt(12s, kOffice);
  const WaitResult result = w.wait.waitFor(60s);
  EXPECT_EQ(result.end, WaitResult::End::addressesChanged);
  EXPECT_EQ(result.addresses, kOffice);
  EXPECT_EQ(w.env.continuousNow(), 12s);
  EXPECT_EQ(w.watch.reads, 2);
}

TEST(CycleWait, TheSettleIsDrawnAtRandomBetweenItsBounds) {
  std::set<Time> settles;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    Waiting w(kHome, PollSettings{}, seed);
    w.watch.changeAt(10s, kOffice);
    ASSERT_EQ(w.wait.waitFor(60s).end, WaitResult::End::addressesChanged);
    const Time settle = w.env.continuousNow() - 10s;
    EXPECT_GE(settle, PollSettings{}.settleMin);
    EXPECT_LE(settle, PollSettings{}.settleMax);
    settles.insert(settle);
  }
  EXPECT_GE(settles.size(), 20u) << "machines changing together would report together";
}

// What the addresses are after the settle is what counts: an address taken
// away and put back, or news that leaves the routable ones alone, ends
// nothing, and the wait runs its time with one look at the addresses.
TEST(CycleWait, AChangeUndoneWithinTheSettleEndsNothing) {
  Waiting w;
  w.watch.changeAt(10s, AddressSet{});
  w.watch.changeAt(10500ms, kHome);
  w.watch.changeAt(40s, kHome);
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::timeUp);
  EXPECT_EQ(w.env.continuousNow(), 60s);
  EXPECT_EQ(w.watch.reads, 3);
}

// At most one early end per spacing (15 s), measured from the last early
// end; a settle over before that waits for it, then judges.
TEST(CycleWait, EarlyEndsAreSpacedOut) {
  Waiting w;
  w.watch.changeAt(10s, kOffice);
  w.watch.changeAt(14s, kHome);
  w.watch.changeAt(30s, AddressSet{"10.9.0.1"});
  const struct {
    std::chrono::seconds wait;
    Time ends;
    AddressSet addresses;
  } cycles[] = {
      {60s, 12s, kOffice},  // settle over at 12
      {60s, 27s, kHome},    // settle over at 16: spacing until 27
      {60s, 42s, {"10.9.0.1"}},  // settle over at 32: spacing until 42
  };
  for (const auto& cycle : cycles) {
    const WaitResult result = w.wait.waitFor(cycle.wait);
    EXPECT_EQ(w.env.continuousNow(), cycle.ends);
    EXPECT_EQ(result.addresses, cycle.addresses);
  }
}

// A wait whose time runs out with news not yet judged reads the addresses
// before it returns: the next cycle sees them, so the next wait measures
// from them (the same addresses again end nothing).
TEST(CycleWait, NewsPendingAtTheEndOfAWaitIsReadForTheNext) {
  Waiting w;
  w.watch.changeAt(59s, kOffice);
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::timeUp);
  EXPECT_EQ(w.env.continuousNow(), 60s);
  EXPECT_EQ(w.watch.reads, 2);
  w.watch.changeAt(70s, kOffice);
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::timeUp);
  EXPECT_EQ(w.env.continuousNow(), 120s);
}

// An address still tentative when the settle ends is left out, and its
// turning usable may bring no news (on macOS none is known to come): a reading that left
// one out brings one more look after another settle, in the same wait or,
// past an early end or the end of the wait, in the next (the spacing
// holds). That look brings no other unless news came meanwhile.
TEST(CycleWait, AnAddressLeftOutAsTentativeIsLookedForOnceMore) {
  const AddressSet kHomeAndV6{"192.168.1.20", "2001:db8::7"};
  const AddressSet kOfficeAndV6{"10.1.0.2", "2001:db8::2", "2001:db8::7"};
  struct Cycle {
    std::chrono::seconds wait;
    Time ends;
    WaitResult::End end;
    AddressSet addresses;  // for addressesChanged
  };
  const struct {
    const char* what;
    std::function<void(FakeAddressWatch&)> changes;
    std::vector<Cycle> cycles;
    int reads;
  } cases[] = {
      {"usable after the first look, without news",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(10s, kHome);  // judged at 12
         watch.usableWithoutNewsAt(13s, kHomeAndV6);
       },
       {{60s, 14s, WaitResult::End::addressesChanged, kHomeAndV6}},
       3},
      {"still tentative at the second look: no third",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(10s, kHome);
         watch.usableWithoutNewsAt(20s, kHomeAndV6);
       },
       {{60s, 60s, WaitResult::End::timeUp, {}}, {60s, 120s, WaitResult::End::timeUp, {}}},
       3},
      // A reading known to be incomplete ends nothing: the second look
      // judges, and one change brings one early end, naming it whole.
      {"a new set with an address still tentative",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(10s, kOffice);
         watch.usableWithoutNewsAt(13s, kOfficeAndV6);
       },
       {{60s, 14s, WaitResult::End::addressesChanged, kOfficeAndV6}, {60s, 74s, WaitResult::End::timeUp, {}}},
       3},
      {"renumbered: the old address deprecated, the new one tentative",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(10s, kHome);  // 2001:db8::6 deprecated, ::7 tentative
         watch.usableWithoutNewsAt(13s, kHomeAndV6);
       },
       {{60s, 14s, WaitResult::End::addressesChanged, kHomeAndV6}, {60s, 74s, WaitResult::End::timeUp, {}}},
       3},
      {"renumbered, with news when the new address turns usable (Linux)",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(10s, kHome);
         watch.changeAt(12500ms, kHomeAndV6);  // taken with the second look, at 14
       },
       {{60s, 14s, WaitResult::End::addressesChanged, kHomeAndV6}, {60s, 74s, WaitResult::End::timeUp, {}}},
       3},
      {"still tentative at the second look, beside a new address: it judges",
       [&](FakeAddressWatch& watch) { watch.changeWithTentativeAt(10s, kOffice); },
       {{60s, 14s, WaitResult::End::addressesChanged, kOffice}},
       3},
      {"past the end of a wait",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(59s, kHome);  // read at 60, the wait's end
         watch.usableWithoutNewsAt(61s, kHomeAndV6);
       },
       {{60s, 60s, WaitResult::End::timeUp, {}}, {60s, 62s, WaitResult::End::addressesChanged, kHomeAndV6}},
       3},
      {"news during the second look brings a third",
       [&](FakeAddressWatch& watch) {
         watch.changeWithTentativeAt(10s, kHome);
         watch.changeWithTentativeAt(13s, kHome);  // taken with the second look, at 14
         watch.usableWithoutNewsAt(15s, kHomeAndV6);
       },
       {{60s, 16s, WaitResult::End::addressesChanged, kHomeAndV6}},
       4},
  };
  for (const auto& c : cases) {
    const bool renumbered = std::string(c.what).find("renumbered") != std::string::npos;
    std::optional<Waiting> waiting;
    waiting.emplace(renumbered ? AddressSet{"192.168.1.20", "2001:db8::6"} : kHome);
    Waiting& w = *waiting;
    c.changes(w.watch);
    for (const Cycle& cycle : c.cycles) {
      const WaitResult result = w.wait.waitFor(cycle.wait);
      EXPECT_EQ(w.env.continuousNow(), cycle.ends) << c.what;
      EXPECT_EQ(result.end, cycle.end) << c.what;
      EXPECT_EQ(result.addresses, cycle.addresses) << c.what;
    }
    EXPECT_EQ(w.watch.reads, c.reads) << c.what;
  }
}

// A watch that cannot start costs nothing but the early ends: its trouble
// is told once per spell, each wait runs its time, and each tries the
// watch again.
TEST(CycleWait, AWatchThatCannotStartKeepsThePlainScheduleAndIsTriedAgain) {
  Waiting w;
  w.watch.startErrors = {"netlink socket: Too many open files", "netlink socket: Too many open files"};
  w.watch.changeAt(10s, kOffice);
  const WaitResult first = w.wait.waitFor(60s);
  EXPECT_EQ(first.watchTrouble, "netlink socket: Too many open files");
  EXPECT_EQ(first.end, WaitResult::End::timeUp);
  const WaitResult second = w.wait.waitFor(15s);
  EXPECT_FALSE(second.watchTrouble);
  EXPECT_EQ(second.end, WaitResult::End::timeUp);
  EXPECT_EQ(w.env.continuousNow(), 75s);
  ASSERT_EQ(w.env.waits.size(), 2u);
  EXPECT_EQ(w.env.waits[0].watched, -1);
  EXPECT_EQ(w.env.waits[1].watched, -1);

  // Running again, and compared with what it reads at the start.
  w.watch.changeAt(80s, kHome);
  const WaitResult third = w.wait.waitFor(60s);
  EXPECT_FALSE(third.watchTrouble);
  EXPECT_EQ(third.end, WaitResult::End::addressesChanged);
  EXPECT_EQ(third.addresses, kHome);
  EXPECT_EQ(w.watch.starts, 3);

  // A new spell of trouble is told again: the watch breaks, then cannot
  // start; its news is judged all the same.
  w.watch.breakAtNextNews = true;
  w.watch.changeAt(120s, kOffice);
  w.watch.startErrors = {"netlink socket: Operation not permitted"};
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::addressesChanged);
  EXPECT_EQ(w.wait.waitFor(60s).watchTrouble, "netlink socket: Operation not permitted");

  // Unheard while the watch was down, the addresses changed back: a new
  // start reads them afresh, so that the next change ends the wait.
  w.watch.usableWithoutNewsAt(185s, kHome);
  w.env.setContinuous(190s);  // the cycle, at home
  w.watch.changeAt(200s, kOffice);
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::addressesChanged);
  EXPECT_EQ(w.env.continuousNow(), 202s);
}

// A reading that fails is not a watch that cannot run: it is told once per
// spell, as trouble of its own, and later news still ends waits.
TEST(CycleWait, AReadingThatFailsIsToldOncePerSpellAndTheWatchRunsOn) {
  const std::string kNoBuffers = "netlink dump: No buffer space available";
  Waiting w;
  w.watch.readErrors = {kNoBuffers, kNoBuffers};
  w.watch.changeAt(10s, kOffice);  // the reading at 12 fails, and the one at 60
  const WaitResult first = w.wait.waitFor(60s);
  EXPECT_EQ(first.readTrouble, kNoBuffers);
  EXPECT_FALSE(first.watchTrouble);
  EXPECT_EQ(first.end, WaitResult::End::timeUp);
  EXPECT_EQ(w.env.continuousNow(), 60s);
  w.watch.changeAt(70s, kHome);
  const WaitResult second = w.wait.waitFor(60s);
  EXPECT_FALSE(second.readTrouble);
  EXPECT_EQ(second.end, WaitResult::End::addressesChanged);
  EXPECT_EQ(w.env.continuousNow(), 72s);

  w.watch.readErrors = {"netlink socket: Too many open files"};  // a new spell
  w.watch.changeAt(90s, kOffice);
  const WaitResult third = w.wait.waitFor(60s);
  EXPECT_EQ(third.readTrouble, "netlink socket: Too many open files");
  EXPECT_EQ(w.watch.starts, 1);
}

// The wait compares with what the last cycle saw, not with its own last
// reading: after a reading that failed during a move, the set is read
// afresh at the end of the wait (or, when that fails too, at the start of
// the next), so that moving back ends the next wait. Lost news is news,
// and takes the same path.
TEST(CycleWait, AfterAFailedReadingTheNextWaitComparesWithWhatTheCycleSaw) {
  for (int failures : {1, 2}) {
    Waiting w;
    w.wait.watchFromNow();  // home, read before the first cycle
    for (int i = 0; i < failures; ++i) w.watch.readErrors.push_back("netlink socket: Too many open files");
    w.watch.changeAt(10s, kOffice);  // its reading at 12 fails (and the one at 60)
    EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::timeUp) << failures;
    w.env.setContinuous(61s);  // the cycle, at the office
    w.watch.changeAt(70s, kHome);
    const WaitResult back = w.wait.waitFor(60s);
    EXPECT_EQ(back.end, WaitResult::End::addressesChanged) << failures;
    EXPECT_EQ(back.addresses, kHome) << failures;
    EXPECT_EQ(w.env.continuousNow(), 72s) << failures;
  }
}

// A reading with no routable address reaches no one: it ends no wait and
// spends no spacing, and the set compared with stays the last cycle's.
// Moving to another network brings one early end, at the new address,
// after its own settle; the old address back brings none.
TEST(CycleWait, NoRoutableAddressEndsNothingAndTheNewNetworksAddressEndsTheWait) {
  const struct {
    const char* what;
    AddressSet before;
    std::vector<std::pair<Time, AddressSet>> changes;
    Time ends;
    AddressSet addresses;  // for an early end
  } cases[] = {
      {"another network", kHome, {{3s, {}}, {6500ms, kOffice}}, 8500ms, kOffice},
      {"the same network back", kHome, {{3s, {}}, {6500ms, kHome}}, 60s, {}},
      {"the network gone for good", kHome, {{3s, {}}}, 60s, {}},
      {"after a cycle that had none", {}, {{3s, kHome}}, 5s, kHome},
  };
  for (const auto& c : cases) {
    Waiting w(c.before);
    for (const auto& [at, addresses] : c.changes) w.watch.changeAt(at, addresses);
    const WaitResult result = w.wait.waitFor(60s);
    EXPECT_EQ(w.env.continuousNow(), c.ends) << c.what;
    EXPECT_EQ(result.end, c.addresses.empty() ? WaitResult::End::timeUp : WaitResult::End::addressesChanged)
        << c.what;
    EXPECT_EQ(result.addresses, c.addresses) << c.what;
  }
  // The cycle after a network gone for good saw none: an address then ends
  // the wait.
  Waiting gone;
  gone.watch.changeAt(3s, {});
  gone.wait.waitFor(60s);
  gone.watch.changeAt(70s, kHome);
  EXPECT_EQ(gone.wait.waitFor(60s).end, WaitResult::End::addressesChanged);
  EXPECT_EQ(gone.env.continuousNow(), 72s);
}

// The watch runs and its first set is read before the first cycle: an
// address that changes while that cycle runs (an agent started at boot, as
// the network comes up) ends the first wait.
TEST(CycleWait, AChangeDuringTheFirstCycleEndsTheFirstWait) {
  Waiting w;
  w.wait.watchFromNow();
  EXPECT_EQ(w.watch.starts, 1);
  EXPECT_EQ(w.watch.reads, 1);
  w.watch.changeAt(1s, kOffice);
  w.env.setContinuous(3s);  // the first cycle
  const WaitResult first = w.wait.waitFor(60s);
  EXPECT_EQ(first.end, WaitResult::End::addressesChanged);
  EXPECT_EQ(first.addresses, kOffice);
  EXPECT_EQ(w.env.continuousNow(), 5s);
  EXPECT_EQ(w.watch.starts, 1);

  // Trouble met before the first cycle is told with the first wait.
  Waiting refused;
  refused.watch.startErrors = {"netlink socket: Operation not permitted", "netlink socket: Operation not permitted"};
  refused.wait.watchFromNow();
  EXPECT_EQ(refused.wait.waitFor(15s).watchTrouble, "netlink socket: Operation not permitted");
  EXPECT_FALSE(refused.wait.waitFor(15s).watchTrouble);
}

// The addresses are text: a wait that runs out of memory anywhere on the
// way (here each allocation in turn fails, and all after it) throws
// nothing and still ends on time, by the clock alone if need be.
TEST(CycleWait, AWaitThatRunsOutOfMemoryStillEndsOnTime) {
  if (!testing::FailingAllocations::available()) GTEST_SKIP() << "allocations cannot be made to fail here";
  for (long allowed = 0;; ++allowed) {
    Waiting w;
    w.watch.changeAt(10s, kOffice);
    w.env.waits.reserve(16);  // the fake's own record needs no allocation
    WaitResult result;
    const long refusedBefore = testing::FailingAllocations::refused();
    {
      testing::FailingAllocations failing(allowed);
      EXPECT_NO_THROW(result = w.wait.waitFor(60s)) << allowed << " allocations";
    }
    const bool failed = testing::FailingAllocations::refused() > refusedBefore;
    const Time ended = w.env.continuousNow();
    if (result.end == WaitResult::End::addressesChanged) {
      EXPECT_EQ(ended, 12s) << allowed << " allocations";
    } else {
      EXPECT_EQ(ended, 60s) << allowed << " allocations";
    }
    if (!failed) break;
    ASSERT_LT(allowed, 100);
  }
}

}  // namespace
}  // namespace dorvane
