// Long runs of the real agent with its clocks sped up: a hundred poll
// cycles against a server that takes the reports, one that refuses them and
// one that resets every connection. Nothing may pile up along the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>

#include "e2e_harness.h"

namespace e2e {
namespace {


// Fast enough for a hundred 60-second cycles in under a minute. Each wait
// is held exactly from what the agent asked for; the log's gaps only show
// that the waits took place (a busy machine's delays, stretched 120-fold,
// bound them from above loosely). WaitsBetweenCyclesAsBuiltIn checks the
// gaps more closely, at a speed where those delays weigh less.
constexpr int kSoakSpeed = 120;
constexpr int kTimingSpeed = 8;
constexpr int kCycles = 100;
constexpr int kWarmUpCycles = 10;
constexpr long kRssMarginKiB = 256;

enum class Server { kAccepting, kRefusing, kResetting };

struct SoakCase {
  const char* name;
  Server server;
  int waitSeconds;
};

void PrintTo(const SoakCase& soak, std::ostream* out) { *out << soak.name; }

std::string nameOf(const ::testing::TestParamInfo<SoakCase>& info) { return info.param.name; }

bool skipReason(std::string& why) {
  why = enterPrivateNamespaces();
  if (why.empty() && fakeTimeLibrary().empty()) why = "libfaketime is not installed (Debian package faketime)";
  return !why.empty();
}

// A look at the agent inside one wait between cycles: every look in a short
// burst finds the wait's timer open (the agent holds it only while it
// waits, so its descriptors count one more then than between the wait and
// the next probe), and no probe started meanwhile (one runs between any two
// waits). The fewest threads over the burst, so that a look-up thread on its
// way out does not count; RSS from the last look. Empty when the agent was
// not waiting throughout: the caller looks again at a later cycle.
std::optional<ProcessSample> sampleInsideAWait(pid_t pid, const Sandbox& sandbox) {
  const int runs = sandbox.loginHistoryRuns();
  std::optional<ProcessSample> best;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(5ms);
    ProcessSample next = sampleProcess(pid);
    if (!next.holdsWaitTimer) return std::nullopt;
    if (!best) {
      best = next;
      continue;
    }
    if (next.descriptors != best->descriptors) return std::nullopt;
    best->threads = std::min(best->threads, next.threads);
    best->rssKiB = next.rssKiB;
  }
  if (sandbox.loginHistoryRuns() != runs) return std::nullopt;
  return best;
}

std::vector<long long> gapsBetween(const std::vector<std::string>& lines) {
  std::vector<long long> gaps;
  for (size_t i = 1; i < lines.size(); ++i) gaps.push_back(logStampSeconds(lines[i]) - logStampSeconds(lines[i - 1]));
  return gaps;
}

class AgentSoak : public ::testing::TestWithParam<SoakCase> {
 protected:
  void SetUp() override {
    std::string why;
    if (skipReason(why)) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
  }

  std::string logText() const { return readFile(sandbox_->dir() + "/bin/log/dorvane.log"); }

  std::unique_ptr<Sandbox> sandbox_;
};

TEST_P(AgentSoak, HundredCyclesLeaveNothingBehind) {
  const SoakCase& soak = GetParam();
  sandbox_->setLoginHistory(kAliceHistory);
  std::unique_ptr<ReportServer> server;
  if (soak.server == Server::kAccepting) server = std::make_unique<ReportServer>(kReportPort);
  if (soak.server == Server::kResetting) server = std::make_unique<ReportServer>(kReportPort, ReportServer::Mode::kReset);
  std::string program = sandbox_->installAgent("bin");
  AgentProcess agent(*sandbox_, {.program = program,
                                 .argv = {program},
                                 .environment = acceleratedTime(kSoakSpeed, sandbox_->waitRecord())});

  // A cycle has ended once its last trace is there: the report at the
  // server, or the connection error in the log.
  auto cyclesEnded = [&] {
    std::string log = logText();
    size_t found = linesContaining(log, "main, Found uname = ").size();
    size_t ends = server ? server->reports().size() : linesContaining(log, "sockWriteLine, ").size();
    return static_cast<int>(std::min(found, ends));
  };

  std::vector<std::pair<int, ProcessSample>> samples;  // (cycle, sample) taken while the agent slept
  std::vector<pid_t> zombies;
  int sampledCycles = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    ASSERT_TRUE(eventually([&] { return cyclesEnded() >= cycle; }, kBusyMachineWait))
        << "cycle " << cycle << " did not end\n" << agent.standardError();
    ASSERT_TRUE(agent.running());
    if (cycle < kWarmUpCycles || (cycle % 5 != 0 && cycle < kCycles - 5)) continue;
    // Only a look taken while the agent waits counts.
    if (sandbox_->loginHistoryRuns() != cyclesEnded()) continue;
    std::optional<ProcessSample> sample = sampleInsideAWait(agent.pid(), *sandbox_);
    if (!sample) continue;
    samples.emplace_back(cycle, *sample);
    ++sampledCycles;
    auto lasting = lastingZombieChildren(agent.pid());
    zombies.insert(zombies.end(), lasting.begin(), lasting.end());
  }

  // Stop the agent inside the next probe, so the counts hold still.
  sandbox_->holdLoginHistory();
  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRunsHeld() >= 1 || !agent.running(); }, kBusyMachineWait));
  const int runs = sandbox_->loginHistoryRuns();
  const std::string log = logText();
  const auto waits = requestedTimers(sandbox_->waitRecord(), agent.pid());
  sandbox_->releaseLoginHistory();
  const auto found = linesContaining(log, "main, Found uname = ");
  const auto failures = linesContaining(log, "sockWriteLine, ");

  ASSERT_GE(samples.size(), 2u) << "too few quiet moments to sample";
  const ProcessSample& warm = samples.front().second;
  const ProcessSample& end = samples.back().second;
  std::printf("[ figures  ] %s: %d cycles; after cycle %d: %d fds, %d threads, %ld KiB; after cycle %d: "
              "%d fds, %d threads, %ld KiB; %d samples\n",
              soak.name, runs - 1, samples.front().first, warm.descriptors, warm.threads, warm.rssKiB,
              samples.back().first, end.descriptors, end.threads, end.rssKiB, sampledCycles);
  for (const auto& [cycle, sample] : samples) {
    EXPECT_EQ(sample.descriptors, warm.descriptors) << "after cycle " << cycle;
    EXPECT_EQ(sample.threads, warm.threads) << "after cycle " << cycle;
  }
  EXPECT_LE(end.rssKiB, warm.rssKiB + kRssMarginKiB);
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " unreaped children";

  // One probe per cycle, one "Found" line per probe (the held probe has none yet).
  EXPECT_GE(runs - 1, kCycles);
  EXPECT_EQ(static_cast<int>(found.size()), runs - 1);
  for (const std::string& line : found) ASSERT_EQ(line.substr(20), "main, Found uname = alice");
  if (soak.server == Server::kRefusing) {
    EXPECT_EQ(static_cast<int>(failures.size()), runs - 1);
  } else {
    EXPECT_TRUE(failures.empty()) << failures.front();
    auto reports = server->reports();
    EXPECT_EQ(static_cast<int>(reports.size()), runs - 1);
    if (soak.server == Server::kAccepting) {
      for (const auto& report : reports) ASSERT_EQ(report, kAliceReport);
    }
  }

  // One wait per finished cycle, the built-in one. At this speed a busy
  // machine's few milliseconds of lateness at a wait's end are seconds of
  // the agent's time, which the schedule takes for a late wake: the next
  // wait is then shorter by them (or drawn, past 5 s), never longer.
  EXPECT_EQ(static_cast<int>(waits.size()), runs - 1);
  size_t fixed = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_LE(waits[i], std::chrono::seconds(soak.waitSeconds))
        << "wait after cycle " << i + 1 << ": " << waits[i].count() << " ns";
    ASSERT_GE(waits[i], std::chrono::seconds(1)) << "wait after cycle " << i + 1;
    fixed += waits[i] == std::chrono::seconds(soak.waitSeconds);
  }
  EXPECT_GE(fixed * 10, waits.size() * 9) << fixed << " of " << waits.size() << " waits were the built-in one";
  // Never shorter than the wait; what the machine adds, stretched, on top.
  auto gaps = gapsBetween(found);
  long long longest = *std::max_element(gaps.begin(), gaps.end());
  long long shortest = *std::min_element(gaps.begin(), gaps.end());
  std::printf("[ figures  ] %s: gaps between cycles %lld..%lld s of accelerated time\n", soak.name, shortest,
              longest);
  for (size_t i = 0; i < gaps.size() && i < waits.size(); ++i) {
    EXPECT_GE(std::chrono::seconds(gaps[i]), waits[i]) << "after cycle " << i + 1;
  }
  EXPECT_GE(shortest, 1);
  EXPECT_LE(longest, soak.waitSeconds + busyMachineAllowance(kSoakSpeed));
  EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(Servers, AgentSoak,
                         ::testing::Values(SoakCase{"Accepting", Server::kAccepting, 60},
                                           SoakCase{"Refusing", Server::kRefusing, 15},
                                           SoakCase{"Resetting", Server::kResetting, 60}),
                         nameOf);

// The waits: 60 s after each delivered report (accepted or reset at once)
// but the first (drawn, at most 60 s), 15 s after each refused one. Exactly as the agent asked for them, and, in
// the log's own stamps, never shorter and no longer than a busy machine can
// make them at this speed (which still tells one wait from the other).
TEST(AgentTiming, WaitsBetweenCyclesAsBuiltIn) {
  std::string why;
  if (skipReason(why)) GTEST_SKIP() << "skipped: " << why;
  Sandbox sandbox;
  sandbox.setLoginHistory(kAliceHistory);
  auto server = std::make_unique<ReportServer>(kReportPort);
  std::string program = sandbox.installAgent("bin");
  AgentProcess agent(sandbox, {.program = program,
                               .argv = {program},
                               .environment = acceleratedTime(kTimingSpeed, sandbox.waitRecord())});
  std::string logPath = sandbox.dir() + "/bin/log/dorvane.log";

  ASSERT_TRUE(server->waitForReports(3, 2 * kBusyMachineWait));
  server.reset();  // the next one takes over the port during the wait
  server = std::make_unique<ReportServer>(kReportPort, ReportServer::Mode::kReset);
  ASSERT_TRUE(server->waitForReports(2, kBusyMachineWait));
  server.reset();
  ASSERT_TRUE(eventually([&] { return linesContaining(readFile(logPath), "sockWriteLine, ").size() >= 3; }, kBusyMachineWait));

  // Each cycle's outcome is in its own lines: a "sockWriteLine, " line
  // means the connection was not made.
  std::vector<std::string> lines = linesContaining(readFile(logPath), "");
  const auto waits = requestedTimers(sandbox.waitRecord(), agent.pid());
  std::vector<std::pair<long long, int>> cycles;  // (stamp, expected wait)
  for (const std::string& line : lines) {
    if (line.find("main, Found uname = ") != std::string::npos) cycles.push_back({logStampSeconds(line), 60});
    if (line.find("sockWriteLine, ") != std::string::npos) cycles.back().second = 15;
  }
  ASSERT_GE(cycles.size(), 8u);
  // The log was read first: every cycle in it but the last has ended and
  // asked for its wait.
  ASSERT_GE(waits.size(), cycles.size() - 1);
  int delivered = 0;
  int refused = 0;
  for (size_t i = 1; i < cycles.size(); ++i) {
    long long gap = cycles[i].first - cycles[i - 1].first;
    int wait = cycles[i - 1].second;
    (wait == 60 ? delivered : refused)++;
    std::printf("[ figures  ] gap after a %s cycle: %lld s\n", wait == 60 ? "delivered" : "refused", gap);
    if (i == 1) {
      // The wait after the first report is drawn, within the fixed one.
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(waits[0]).count());
      EXPECT_GE(wait, 1);
      EXPECT_LE(wait, 60);
    }
    EXPECT_EQ(waits[i - 1], std::chrono::seconds(wait)) << "cycle " << i << ": " << waits[i - 1].count() << " ns";
    EXPECT_GE(gap, wait) << "cycle " << i;
    EXPECT_LE(gap, wait + busyMachineAllowance(kTimingSpeed)) << "cycle " << i;
  }
  EXPECT_GE(delivered, 4);
  EXPECT_GE(refused, 2);
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace e2e
