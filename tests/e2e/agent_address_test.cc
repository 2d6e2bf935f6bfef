// The real agent and the machine's addresses: a new routable address ends
// the wait between cycles within seconds; noise does not; a storm of
// changes costs at most one early cycle per 15 s; and an agent that cannot
// watch keeps its plain schedule. The addresses are changed with ip(8) on
// a veth pair in the private network namespace the agent runs in.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "e2e_harness.h"

namespace e2e {
namespace {

using Seconds = std::chrono::duration<double>;

// The settle's bounds (PollSettings), and what the probe and a loopback
// connection add to it on a quiet machine.
constexpr Seconds kSettleMin{1};
constexpr Seconds kSettleMax{3};
constexpr Seconds kCycleOnAQuietMachine{1};

class AgentAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enterPrivateNamespaces();
    if (why.empty()) why = makeVethPair();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
    program_ = sandbox_->installAgent("bin");
    sandbox_->setLoginHistory(kAliceHistory);
  }

  void requireFakeTime() {
    if (fakeTimeLibrary().empty()) GTEST_SKIP() << "skipped: libfaketime is not installed (Debian package faketime)";
  }

  // A speed above 1 runs the agent's clocks that much faster; at any
  // speed the agent writes down the waits it asks for (waitRecord).
  std::unique_ptr<AgentProcess> startAgent(int speed, std::function<void()> launcher = {}) {
    AgentOptions options{.program = program_, .argv = {program_}, .launcher = std::move(launcher)};
    options.environment = speed > 1 ? acceleratedTime(speed, sandbox_->waitRecord())
                                    : recordedWaits(sandbox_->waitRecord());
    return std::make_unique<AgentProcess>(*sandbox_, options);
  }

  std::vector<std::chrono::nanoseconds> askedWaits(const AgentProcess& agent) const {
    return requestedTimers(sandbox_->waitRecord(), agent.pid());
  }
  // The same, as text for a failure's message.
  std::string askedWaitsText(const AgentProcess& agent) const {
    std::string text = "waits asked for:";
    for (const auto wait : askedWaits(agent)) text += " " + std::to_string(Seconds(wait).count()) + " s";
    return text + "\n";
  }

  // With the login history held from before an address changes, and
  // `runsBefore` runs of it by then: until the early cycle has begun, and
  // is held in its probe. Then how soon the
  // cycle came after the change is in the agent's own requests: the last
  // wait it asked for before the cycle, after news of the change, was the
  // settle. (Measured in real time, a busy machine's delays would count.)
  void expectTheEarlyCycleCameASettleAfterTheNews(AgentProcess& agent, int runsBefore) {
    ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRuns() > runsBefore; }, kBusyMachineWait))
        << logText();
    const auto asked = askedWaits(agent);
    ASSERT_FALSE(asked.empty());
    std::printf("[ figures  ] the last wait before the early cycle: %.3f s\n", Seconds(asked.back()).count());
    EXPECT_LE(asked.back(), kSettleMax) << "the cycle waited for more than the settle";
    sandbox_->releaseLoginHistory();
  }

  // Until the agent has ended a cycle and waits, watching, in a wait of at
  // least `room` or of the plain schedule's 15 s after a failure: the wait
  // after its first report is drawn, and may be too short for what a test
  // does in it, so then this waits for the cycle after it (whose wait is
  // the fixed 60 s). The watch alone opens before the first cycle, so it
  // does not tell that the cycle is over; the wait's timer does.
  bool waitsWatching(AgentProcess& agent, std::chrono::seconds room = 30s) {
    size_t cycles = 1;
    for (int tries = 0; tries < 2; ++tries, ++cycles) {
      const bool waiting = eventually(
          [&] {
            return watchesAddresses(agent.pid()) && foundLines().size() >= cycles &&
                   sampleProcess(agent.pid()).holdsWaitTimer &&
                   requestedTimers(sandbox_->waitRecord(), agent.pid()).size() >= cycles;
          },
          cycles == 1 ? kBusyMachineWait : kBusyMachineWait + 60s);
      if (!waiting) return false;
      const auto timers = requestedTimers(sandbox_->waitRecord(), agent.pid());
      if (timers.back() >= room || timers.back() == 15s) return true;
    }
    return false;
  }

  // At real speed, with `address` on the pair: the agent made its first
  // report to `server` and waits, watching.
  void startReportingFrom(const std::string& address, ReportServer& server, std::unique_ptr<AgentProcess>* agent) {
    ASSERT_TRUE(ip("addr add " + address + " dev v0"));
    *agent = startAgent(1);
    ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << logText();
    ASSERT_TRUE(waitsWatching(**agent));
    // Every cycle so far has reported (the last report may still be on
    // its way when the wait begins).
    ASSERT_TRUE(server.waitForReports(foundLines().size(), kBusyMachineWait)) << logText();
  }

  std::string logText() const { return readFile(sandbox_->dir() + "/bin/log/dorvane.log"); }
  std::vector<std::string> foundLines() const { return linesContaining(logText(), "main, Found uname = "); }
  std::vector<std::string> earlyLines() const { return linesContaining(logText(), "main, Addresses changed"); }

  std::unique_ptr<Sandbox> sandbox_;
  std::string program_;
};

// At real speed: from the address to the report at the server, the settle
// (1 to 3 s) and one cycle. The settle's end is held to in the waits the
// agent asked for; the time to the report, in real time, only from below.
TEST_F(AgentAddresses, ANewAddressBringsAReportWithinSeconds) {
  const struct {
    const char* change;
    const char* line;
  } cases[] = {
      {"addr add 10.1.0.2/24 dev v0", "main, Addresses changed, next cycle now: 10.1.0.2"},
      {"-6 addr add 2001:db8::2/64 dev v0 nodad", "main, Addresses changed, next cycle now: 2001:db8::2"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(makeVethPair(), "");
    ReportServer server(kReportPort);
    auto agent = startAgent(1);
    ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << logText();
    ASSERT_TRUE(waitsWatching(*agent)) << c.change;
    const size_t before = foundLines().size();
    ASSERT_TRUE(server.waitForReports(before, kBusyMachineWait)) << logText();
    sandbox_->holdLoginHistory();
    const int runsBefore = sandbox_->loginHistoryRuns();
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(ip(c.change)) << c.change;
    ASSERT_NO_FATAL_FAILURE(expectTheEarlyCycleCameASettleAfterTheNews(*agent, runsBefore)) << c.change;
    ASSERT_TRUE(server.waitForReports(before + 1, kBusyMachineWait)) << c.change << "\n" << logText();
    const Seconds latency = std::chrono::steady_clock::now() - changed;
    std::printf("[ figures  ] %s: %.2f s from the address to the report (%.0f s or so on a quiet machine)\n",
                c.change, latency.count(), (kSettleMax + kCycleOnAQuietMachine).count());
    EXPECT_GE(latency, kSettleMin) << c.change;
    EXPECT_EQ(server.reports()[before], kAliceReport);
    const auto early = earlyLines();
    ASSERT_EQ(early.size(), 1u) << logText();
    EXPECT_EQ(early[0].substr(20), c.line);
    std::filesystem::remove_all(sandbox_->dir() + "/bin/log");
  }
}

// Link-local and loopback addresses, any address on the loopback interface,
// a deprecated address, and an address taken away and put back at once, end
// nothing; a routable address after them still does (the watch was there
// all along).
TEST_F(AgentAddresses, LinkLocalLoopbackAndAnAddressPutBackEndNothing) {
  ReportServer server(kReportPort);
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startReportingFrom("10.9.0.1/24", server, &agent));
  const size_t before = server.reports().size();
  for (const char* change : {"addr add 169.254.7.7/16 dev v0", "-6 addr add fe80::1234/64 dev v1 nodad",
                             "addr add 127.0.0.5/8 dev lo", "-6 addr add fe80::99/64 dev lo nodad",
                             "addr add 10.9.9.9/32 dev lo", "-6 addr add 2001:db8::9/64 dev v0 nodad preferred_lft 0",
                             "addr del 10.9.0.1/24 dev v0", "addr add 10.9.0.1/24 dev v0"}) {
    ASSERT_TRUE(ip(change)) << change;
  }
  std::this_thread::sleep_for(kSettleMax + kCycleOnAQuietMachine);
  EXPECT_EQ(server.reports().size(), before);
  EXPECT_TRUE(earlyLines().empty()) << logText();

  ASSERT_TRUE(ip("addr add 10.9.0.2/24 dev v0"));
  ASSERT_TRUE(server.waitForReports(before + 1, kBusyMachineWait)) << logText();
  const auto early = earlyLines();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].substr(20), "main, Addresses changed, next cycle now: 10.9.0.1 10.9.0.2");
}

// At real speed: moving to another network (the old address gone, the new
// one once the agent has judged the moment between and waits again) brings
// one early report, at the new address, a settle after it; the moment with
// no routable address brings none, and spends none of the spacing between
// early cycles (which would have the early cycle wait for more than the
// settle).
TEST_F(AgentAddresses, MovingToAnotherNetworkBringsOneReportAtTheNewAddress) {
  ReportServer server(kReportPort);
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startReportingFrom("10.9.0.1/24", server, &agent));
  const size_t beforeTheMove = askedWaits(*agent).size();
  const size_t before = server.reports().size();
  ASSERT_TRUE(ip("addr del 10.9.0.1/24 dev v0"));
  // After the news, the settle (or one already running, for the kernel's
  // own news of the link-local addresses), then the rest of the wait,
  // longer than any settle.
  ASSERT_TRUE(eventually(
      [&] {
        const auto asked = askedWaits(*agent);
        return std::any_of(asked.begin() + long(std::min(beforeTheMove, asked.size())), asked.end(),
                           [](auto wait) { return wait > kSettleMax; });
      },
      kBusyMachineWait))
      << askedWaitsText(*agent) << logText();
  sandbox_->holdLoginHistory();
  const int runsBefore = sandbox_->loginHistoryRuns();
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(ip("addr add 10.8.0.1/24 dev v0"));
  ASSERT_NO_FATAL_FAILURE(expectTheEarlyCycleCameASettleAfterTheNews(*agent, runsBefore));
  ASSERT_TRUE(server.waitForReports(before + 1, kBusyMachineWait)) << logText();
  const Seconds latency = std::chrono::steady_clock::now() - added;
  std::printf("[ figures  ] moved: %.2f s from the new address to the report\n", latency.count());
  EXPECT_GE(latency, kSettleMin) << logText();
  const auto early = earlyLines();
  ASSERT_EQ(early.size(), 1u) << logText();
  EXPECT_EQ(early[0].substr(20), "main, Addresses changed, next cycle now: 10.8.0.1");
}

// At real speed: renumbered, the new IPv6 address checked for duplicates
// with four probes a second apart (longer than two settles): one early
// report, naming the new address once its check is over, and none of the
// moment in between (the old address gone, the new one still tentative).
TEST_F(AgentAddresses, ARenumberingWhoseCheckOutlastsTwoSettlesBringsOneReportNamingTheNewAddress) {
  dorvane::testing::writeFile("/proc/sys/net/ipv6/conf/v0/dad_transmits", "4\n");
  dorvane::testing::writeFile("/proc/sys/net/ipv6/neigh/v0/retrans_time_ms", "1000\n");
  ASSERT_EQ(readFile("/proc/sys/net/ipv6/conf/v0/dad_transmits"), "4\n");
  ASSERT_TRUE(ip("-6 addr add 2001:db8::6/64 dev v0 nodad"));
  ReportServer server(kReportPort);
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startReportingFrom("10.9.0.1/24", server, &agent));
  const size_t before = server.reports().size();
  ASSERT_TRUE(ip("-6 addr del 2001:db8::6/64 dev v0"));
  ASSERT_TRUE(ip("-6 addr add 2001:db8::7/64 dev v0"));
  const auto ipv6OnTheLink = [] { return commandOutput("ip -6 addr show dev v0"); };
  if (ipv6OnTheLink().find("2001:db8::7/64 scope global tentative") == std::string::npos) {
    GTEST_SKIP() << "the address was usable at once (no duplicate address detection here)";
  }
  ASSERT_TRUE(server.waitForReports(before + 1, kBusyMachineWait)) << logText();
  // The check's end as the kernel tells it, then a settle and the cycle.
  ASSERT_TRUE(eventually([&] { return ipv6OnTheLink().find("tentative") == std::string::npos; }, kBusyMachineWait));
  std::this_thread::sleep_for(kSettleMax + kCycleOnAQuietMachine);
  const auto early = earlyLines();
  ASSERT_EQ(early.size(), 1u) << logText();
  EXPECT_EQ(early[0].substr(20), "main, Addresses changed, next cycle now: 10.9.0.1 2001:db8::7");
  EXPECT_EQ(server.reports().size(), before + 1) << logText();
}

// At real speed: an address that changes while the first cycle runs (its
// probe held) ends the first wait: the watch and its first set come before
// the first probe. Nobody listens, so the first wait is the plain 15 s (the
// wait after a delivered first report is drawn, and may be shorter than
// the settle); the news that was there at once brought the settle next.
TEST_F(AgentAddresses, AChangeDuringTheFirstCycleEndsTheFirstWait) {
  ASSERT_TRUE(ip("addr add 10.9.0.1/24 dev v0"));
  sandbox_->holdLoginHistory();
  auto agent = startAgent(1);
  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRuns() >= 1; }, kBusyMachineWait)) << logText();
  ASSERT_TRUE(ip("addr add 10.9.0.2/24 dev v0"));
  sandbox_->releaseLoginHistory();
  ASSERT_TRUE(eventually([&] { return foundLines().size() >= 2; }, kBusyMachineWait)) << logText();
  const auto asked = askedWaits(*agent);
  ASSERT_GE(asked.size(), 2u) << askedWaitsText(*agent);
  EXPECT_EQ(asked[0], 15s) << "the first wait, after a refused attempt";
  EXPECT_LE(asked[1], kSettleMax) << "the early cycle waited for more than the settle";
  const auto early = earlyLines();
  ASSERT_EQ(early.size(), 1u) << logText();
  EXPECT_EQ(early[0].substr(20), "main, Addresses changed, next cycle now: 10.9.0.1 10.9.0.2");
}

// At real speed, the server refusing (cycles 15 s apart): the agent's
// descriptors capped for 5 s while it moves, so that the reading after the
// move fails. That is told once, as what it is; the next cycle runs at the
// new address and the wait after it compares with that, so that moving
// back ends it. (Real speed: with no descriptor for a timer the settle
// sleeps, which libfaketime does not speed up.)
TEST_F(AgentAddresses, AfterAFailedReadingMovingBackBringsAnEarlyAttempt) {
  ASSERT_TRUE(ip("addr add 10.9.0.1/24 dev v0"));
  auto agent = startAgent(1);  // nobody listens: refused
  ASSERT_TRUE(waitsWatching(*agent)) << logText();
  rlimit saved{};
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit capped{3, saved.rlim_max};  // no descriptor beyond standard input, output and error
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &capped, nullptr), 0);
  ASSERT_TRUE(ip("addr add 10.8.0.1/24 dev v0"));
  ASSERT_TRUE(ip("addr del 10.9.0.1/24 dev v0"));
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return foundLines().size() >= 2; }, kBusyMachineWait)) << logText();  // the wait's full 15 s
  ASSERT_TRUE(ip("addr add 10.9.0.1/24 dev v0"));
  ASSERT_TRUE(ip("addr del 10.8.0.1/24 dev v0"));
  ASSERT_TRUE(eventually([&] { return foundLines().size() >= 3; }, kBusyMachineWait)) << logText();

  const std::string log = logText();
  const auto found = foundLines();
  const long long movedBack = logStampSeconds(found[2]) - logStampSeconds(found[1]);
  std::printf("[ figures  ] moved back after a failed reading: the next attempt %lld s after the last\n", movedBack);
  EXPECT_LE(movedBack, 5) << "moving back ended no wait\n" << log;
  const auto early = earlyLines();
  ASSERT_EQ(early.size(), 1u) << log;
  EXPECT_EQ(early[0].substr(20), "main, Addresses changed, next cycle now: 10.9.0.1");
  const auto trouble = linesContaining(log, "main, Cannot read the addresses: ");
  ASSERT_EQ(trouble.size(), 1u) << log;
  EXPECT_EQ(trouble[0].substr(20), "main, Cannot read the addresses: netlink socket: Too many open files");
  EXPECT_TRUE(linesContaining(log, "main, Cannot watch the addresses").empty()) << log;
  EXPECT_TRUE(agent->running());
}

// Sped up tenfold: a storm of 40 changes or more (4 s or more) brings one early report, the next
// early one no sooner than 15 s after it (the storm left the addresses
// other than the first early cycle saw them), and the next report when
// the wait the early cycles cut short was due, that wait after the report
// before them: the Mac keeps its place in the minute.
TEST_F(AgentAddresses, AStormOfChangesCostsOneEarlyReportPerFifteenSeconds) {
  requireFakeTime();
  constexpr int kSpeed = 10;
  ReportServer server(kReportPort);
  auto agent = startAgent(kSpeed);
  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << logText();
  ASSERT_TRUE(waitsWatching(*agent, 55s));  // room for the storm and two early cycles
  const size_t before = foundLines().size() - 1;  // the report before the storm
  const auto cutWait = requestedTimers(sandbox_->waitRecord(), agent->pid()).back();
  const long long cutSeconds = std::chrono::duration_cast<std::chrono::seconds>(cutWait).count();
  IpBatch batch;
  const auto started = std::chrono::steady_clock::now();
  // A change every 0.1 s of the agent's time, 40 at least, and on until
  // its first early cycle has begun and for five changes more: on a busy
  // machine the agent may see the first change late, and a storm already
  // over by then would bring one early cycle only.
  int changes = 0;
  for (int after = 0; (after < 5 || changes < 40) && changes < 120;) {
    ++changes;
    ASSERT_TRUE(batch.run("addr add 10.5.0." + std::to_string(changes) + "/32 dev v0"));
    std::this_thread::sleep_until(started + changes * 10ms);
    if (after > 0 || !earlyLines().empty()) ++after;
  }
  ASSERT_TRUE(batch.finish());
  const Seconds storm = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(server.waitForReports(before + 4, kBusyMachineWait)) << logText();
  if (storm * kSpeed >= 14s) GTEST_SKIP() << "the storm took " << storm.count() * kSpeed << " s of the agent's time";

  const auto all = foundLines();
  const std::vector<std::string> found(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const auto early = earlyLines();
  ASSERT_GE(found.size(), 4u);
  ASSERT_EQ(early.size(), 2u) << logText();
  const long long spacing = logStampSeconds(early[1]) - logStampSeconds(early[0]);
  const long long afterFirst = logStampSeconds(found[3]) - logStampSeconds(found[0]);
  std::printf("[ figures  ] storm of %d changes: early cycles %lld s apart, the next report %lld s after the "
              "one before them\n", changes, spacing, afterFirst);
  EXPECT_GE(spacing, 15);
  EXPECT_LE(spacing, 15 + busyMachineAllowance(kSpeed));
  ASSERT_LT(logStampSeconds(found[2]) - logStampSeconds(found[0]), 50) << "the storm came late: " << logText();
  EXPECT_GE(afterFirst, cutSeconds);
  EXPECT_LE(afterFirst, cutSeconds + busyMachineAllowance(kSpeed));
  EXPECT_EQ(early[1].substr(20).find("main, Addresses changed, next cycle now: 10.5.0.1 10.5.0.10 "), 0u) << early[1];
  // The wait the storm cut asked for its full length at once, those after
  // the early cycles for what was left of it; the rest were the settles and
  // the spacing, each shorter. None is longer than 60 s.
  const auto timers = requestedTimers(sandbox_->waitRecord(), agent->pid());
  EXPECT_GE(std::count(timers.begin(), timers.end(), cutWait), 1);
  for (auto timer : timers) EXPECT_LE(timer, 60s);
  EXPECT_TRUE(agent->running());
}

// Sped up tenfold: with the server refusing, a change brings one early
// attempt, and the attempts go on 15 s apart. The change comes in the first
// wait on a quiet machine; a busy one may take more than its 1.5 s of real
// time to make it, and then it comes in a later wait: the early attempt is
// the one after the early line, whichever that is.
TEST_F(AgentAddresses, ARefusingServerGetsOneEarlyAttemptThenTheUsualRhythm) {
  requireFakeTime();
  constexpr int kSpeed = 10;
  auto agent = startAgent(kSpeed);  // nobody listens: refused
  ASSERT_TRUE(waitsWatching(*agent)) << logText();
  ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev v0"));
  ASSERT_TRUE(eventually([&] { return foundLines().size() >= 5; }, kBusyMachineWait)) << logText();

  const std::string log = logText();
  const auto early = earlyLines();
  ASSERT_EQ(early.size(), 1u) << log;
  EXPECT_EQ(early[0].substr(20), "main, Addresses changed, next cycle now: 10.1.0.2");
  const auto found = foundLines();
  EXPECT_GE(linesContaining(log, "sockWriteLine, ").size(), found.size() - 1) << log;
  size_t earlyAttempt = 0;  // in `found`
  for (const std::string& line : linesContaining(log, "main, ")) {
    if (line.find("main, Found uname = ") != std::string::npos) ++earlyAttempt;
    if (line.find("main, Addresses changed") != std::string::npos) break;
  }
  ASSERT_GE(earlyAttempt, 1u) << log;
  ASSERT_LT(earlyAttempt, found.size()) << log;
  for (size_t i = 1; i < found.size(); ++i) {
    if (i == earlyAttempt) continue;
    const long long gap = logStampSeconds(found[i]) - logStampSeconds(found[i - 1]);
    EXPECT_GE(gap, 15) << "after cycle " << i;
    EXPECT_LE(gap, 15 + busyMachineAllowance(kSpeed)) << "after cycle " << i;
  }
  const auto timers = requestedTimers(sandbox_->waitRecord(), agent->pid());
  EXPECT_GE(std::count(timers.begin(), timers.end(), 15s), 4);
  for (auto timer : timers) EXPECT_LE(timer, 15s);
}

// Sped up twentyfold: a sandbox that refuses the watch's socket costs one
// log line; every wait runs its full 15 s, an address change ends none,
// and the watch is tried again at each wait.
TEST_F(AgentAddresses, AWatchTheSystemRefusesKeepsThePlainScheduleWithOneLine) {
  requireFakeTime();
  constexpr int kSpeed = 20;
  auto agent = startAgent(kSpeed, refuseNetlinkSockets);
  ASSERT_TRUE(eventually([&] { return foundLines().size() >= 2; }, kBusyMachineWait)) << logText() << agent->standardError();
  ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev v0"));
  ASSERT_TRUE(eventually([&] { return foundLines().size() >= 5; }, kBusyMachineWait)) << logText();

  const std::string log = logText();
  const auto trouble = linesContaining(log, "main, Cannot watch the addresses");
  ASSERT_EQ(trouble.size(), 1u) << log;
  EXPECT_EQ(trouble[0].substr(20),
            "main, Cannot watch the addresses, waits run their full time: netlink socket: Address family not "
            "supported by protocol");
  EXPECT_TRUE(earlyLines().empty()) << log;
  const auto found = foundLines();
  for (size_t i = 1; i < found.size(); ++i) {
    const long long gap = logStampSeconds(found[i]) - logStampSeconds(found[i - 1]);
    EXPECT_GE(gap, 15) << "after cycle " << i;
    EXPECT_LE(gap, 15 + busyMachineAllowance(kSpeed)) << "after cycle " << i;
  }
  const auto timers = requestedTimers(sandbox_->waitRecord(), agent->pid());
  ASSERT_GE(timers.size(), found.size() - 1);
  for (auto timer : timers) EXPECT_EQ(timer, 15s);
  EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace e2e
