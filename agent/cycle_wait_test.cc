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

// How a wait of 60 s ends, the cycle after it taking no time.
struct Cycle {
  Time ends;
  WaitResult::End end;
  AddressSet addresses;  // for addressesChanged
};

void expectWaits(Waiting& w, const std::vector<Cycle>& cycles, const char* what) {
  for (const Cycle& cycle : cycles) {
    const WaitResult result = w.wait.waitFor(60s);
    EXPECT_EQ(w.env.continuousNow(), cycle.ends) << what;
    EXPECT_EQ(result.end, cycle.end) << what;
    EXPECT_EQ(result.addresses, cycle.addresses) << what;
  }
}

// One reading per wait, at its end: a change the system never announces
// is seen there.
TEST(CycleWait, AQuietNetworkCostsOneTimerAndOneReadingPerWait) {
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
  EXPECT_EQ(w.watch.reads, 1 + 3);  // the addresses the first cycle saw, and each wait's end
  EXPECT_EQ(w.watch.newsTaken, 1);  // before the first reading: a wait that found no news takes none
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

// Over many machines the settles fill the whole built-in range: each end
// is reached to within a tenth of its width (a range drawn narrower than
// the one set would leave one end bare).
TEST(CycleWait, TheSettleIsDrawnAtRandomBetweenItsBounds) {
  const PollSettings builtIn;
  std::set<Time> settles;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Waiting w(kHome, builtIn, seed);
    w.watch.changeAt(10s, kOffice);
    ASSERT_EQ(w.wait.waitFor(60s).end, WaitResult::End::addressesChanged);
    const Time settle = w.env.continuousNow() - 10s;
    EXPECT_GE(settle, builtIn.settleMin);
    EXPECT_LE(settle, builtIn.settleMax);
    settles.insert(settle);
  }
  EXPECT_GE(settles.size(), 100u) << "machines changing together would report together";
  const auto nearEnd = (builtIn.settleMax - builtIn.settleMin) / 10;
  EXPECT_LE(*settles.begin(), builtIn.settleMin + nearEnd) << "the shortest settles are never drawn";
  EXPECT_GE(*settles.rbegin(), builtIn.settleMax - nearEnd) << "the longest settles are never drawn";
}

// What the addresses are after the settle is what counts: an address taken
// away and put back, or news that leaves the routable ones alone, ends
// nothing, and the wait runs its time with one look at the addresses per
// batch of news, and one at its end.
TEST(CycleWait, AChangeUndoneWithinTheSettleEndsNothing) {
  Waiting w;
  w.watch.changeAt(10s, AddressSet{});
  w.watch.changeAt(10500ms, kHome);
  w.watch.changeAt(40s, kHome);
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::timeUp);
  EXPECT_EQ(w.env.continuousNow(), 60s);
  EXPECT_EQ(w.watch.reads, 4);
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

// Some changes come without news: an IPv6 address on an interface that
// does no duplicate-address detection (a VPN's tunnel on a Mac), an IPv4
// address given the old way, news the system could not deliver. The end of
// a wait that runs its time reads the set, so that the next wait compares
// with what the cycle between them saw; that reading ends nothing itself.
TEST(CycleWait, AChangeWithoutNewsIsSeenAtTheEndOfTheWait) {
  const struct {
    const char* what;
    std::vector<std::pair<Time, AddressSet>> unannounced;
    std::vector<std::pair<Time, AddressSet>> announced;
    std::vector<Cycle> cycles;  // each after a 60 s wait
  } cases[] = {
      {"moved without news, then back with news: the move back ends a wait",
       {{10s, kOffice}},
       {{70s, kHome}},
       {{60s, WaitResult::End::timeUp, {}}, {72s, WaitResult::End::addressesChanged, kHome}}},
      {"moved without news, then news that changes nothing: the cycle at 60 s told the move",
       {{10s, kOffice}},
       {{70s, kOffice}},
       {{60s, WaitResult::End::timeUp, {}}, {120s, WaitResult::End::timeUp, {}}}},
      {"every address gone without news: the address back ends a wait",
       {{10s, {}}},
       {{70s, kHome}},
       {{60s, WaitResult::End::timeUp, {}}, {72s, WaitResult::End::addressesChanged, kHome}}},
      {"moved and back without news: each seen at a wait's end, a move with news after them still ends a wait",
       {{10s, kOffice}, {70s, kHome}},
       {{130s, kOffice}},
       {{60s, WaitResult::End::timeUp, {}},
        {120s, WaitResult::End::timeUp, {}},
        {132s, WaitResult::End::addressesChanged, kOffice}}},
  };
  for (const auto& c : cases) {
    Waiting w;
    w.wait.watchFromNow();  // home, read before the first cycle
    for (const auto& [at, addresses] : c.unannounced) w.watch.changeWithoutNewsAt(at, addresses);
    for (const auto& [at, addresses] : c.announced) w.watch.changeAt(at, addresses);
    expectWaits(w, c.cycles, c.what);
  }
}

// An IPv6 address still being checked for duplicates (tentative) is left
// out of a reading. The end of its check is news (as the system tells it),
// so no look judges while it runs: the wait waits for that news, then its
// settle, and one early end names the new address; a check that never
// ends is waited for 5 s from the first look that left it out, then judged
// without it, and not waited for again. Here the settle is 2 s: a check
// that takes longer than two settles once brought an early end at the
// moment in between (the old address gone, the new one not yet usable).
TEST(CycleWait, NoLookJudgesWhileAnAddressItLeftOutIsBeingChecked) {
  const AddressSet kRenumberedFrom{"192.168.1.20", "2001:db8::6"};
  const AddressSet kHomeAndV6{"192.168.1.20", "2001:db8::7"};
  const AddressSet kHomeAndTwoV6{"192.168.1.20", "2001:db8::7", "2001:db8::8"};
  const AddressSet kOfficeAndV6{"10.1.0.2", "2001:db8::2", "2001:db8::7"};
  const AddressSet kNew{"2001:db8::7"};
  const struct {
    const char* what;
    AddressSet before;
    std::function<void(FakeAddressWatch&)> changes;
    std::vector<Cycle> cycles;  // each after a 60 s wait
    int reads;
  } cases[] = {
      {"renumbered, the check over within the wait for it", kRenumberedFrom,
       [&](FakeAddressWatch& watch) {
         watch.changeWithCheckAt(10s, kHome, kNew);  // looked at at 12: waits until 17
         watch.changeAt(14500ms, kHomeAndV6);        // the check's end, judged at 16.5
       },
       {{16500ms, WaitResult::End::addressesChanged, kHomeAndV6}, {76500ms, WaitResult::End::timeUp, {}}},
       4},
      {"renumbered, the check never over: judged without it, and not waited for again", kRenumberedFrom,
       [&](FakeAddressWatch& watch) {
         watch.changeWithCheckAt(10s, kHome, kNew);
         watch.changeWithCheckAt(40s, kOffice, kNew);
       },
       {{17s, WaitResult::End::addressesChanged, kHome}, {42s, WaitResult::End::addressesChanged, kOffice}},
       4},
      {"renumbered, the check's news lost: the end of the wait for it looks", kRenumberedFrom,
       [&](FakeAddressWatch& watch) {
         watch.changeWithCheckAt(10s, kHome, kNew);
         watch.changeWithoutNewsAt(13s, kHomeAndV6);
       },
       {{17s, WaitResult::End::addressesChanged, kHomeAndV6}},
       3},
      {"a new network with an address still being checked: one early end naming it", kHome,
       [&](FakeAddressWatch& watch) {
         watch.changeWithCheckAt(10s, kOffice, kNew);
         watch.changeAt(13s, kOfficeAndV6);
       },
       {{15s, WaitResult::End::addressesChanged, kOfficeAndV6}, {75s, WaitResult::End::timeUp, {}}},
       4},
      {"two being checked, over one at a time", kRenumberedFrom,
       [&](FakeAddressWatch& watch) {
         watch.changeWithCheckAt(10s, kHome, {"2001:db8::7", "2001:db8::8"});
         watch.changeWithCheckAt(13s, kHomeAndV6, {"2001:db8::8"});  // looked at at 15: ::8 still checked
         watch.changeAt(16s, kHomeAndTwoV6);                          // judged at 18
       },
       {{18s, WaitResult::End::addressesChanged, kHomeAndTwoV6}},
       4},
      {"left out at the end of a wait: the next wait waits for it", kRenumberedFrom,
       [&](FakeAddressWatch& watch) {
         watch.changeWithCheckAt(59s, kHome, kNew);  // read at 60, the wait's end
         watch.changeAt(62s, kHomeAndV6);
       },
       {{60s, WaitResult::End::timeUp, {}}, {64s, WaitResult::End::addressesChanged, kHomeAndV6}},
       3},
      {"left out at the end of a wait, never over: the look at 65 s finds what the cycle saw", kRenumberedFrom,
       [&](FakeAddressWatch& watch) { watch.changeWithCheckAt(59s, kHome, kNew); },
       {{60s, WaitResult::End::timeUp, {}}, {120s, WaitResult::End::timeUp, {}}},
       4},
  };
  for (const auto& c : cases) {
    Waiting w(c.before);
    c.changes(w.watch);
    expectWaits(w, c.cycles, c.what);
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
  w.watch.changeWithoutNewsAt(185s, kHome);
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

// A look at the end of the wait for a check that fails ends nothing and
// leaves nothing to wait for: the wait runs its time, and its end reads.
TEST(CycleWait, AFailedLookForAnAddressBeingCheckedEndsNothing) {
  Waiting w;
  w.watch.changeWithCheckAt(59s, kHome, {"2001:db8::7"});  // read at 60, the wait's end
  EXPECT_EQ(w.wait.waitFor(60s).end, WaitResult::End::timeUp);
  w.watch.readErrors = {"netlink socket: Too many open files"};  // the look at 65
  const WaitResult next = w.wait.waitFor(60s);
  EXPECT_EQ(next.end, WaitResult::End::timeUp);
  EXPECT_EQ(next.readTrouble, "netlink socket: Too many open files");
  EXPECT_EQ(w.env.continuousNow(), 120s);
  EXPECT_EQ(w.watch.reads, 4);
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
