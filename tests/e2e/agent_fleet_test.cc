// A fleet of real agents, in real time, sharing one network namespace and
// one report server on 127.0.0.1:19002, each with a login history naming a
// user of its own. Five events hit every agent at one moment: they start
// while the server answers (a lab powered on by a schedule, an update
// pushed to all at once), they are killed and started again while the
// server refuses, then their address changes, then the server is away for
// 75 s, then every agent is stopped for 80 s and continued (its wait falls
// due while it does not run, as across sleep). After each,
// the fleet's reports spread over the minute again: folded onto one
// minute, the busiest 15 s carry no more than 60% of them (a fleet in step
// puts all of them there; 30 agents spread evenly put 40% there, more
// than 60% once in 2,000 runs). Every agent reports a new address within
// seconds, and none waits more than 60 s between reports while the server
// answers. It takes about ten and a half minutes: CTest label `fleet`, CI
// stage tools/ci/60-fleet.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace e2e {
namespace {

constexpr int kAgents = 30;
// The fixed wait after a report, and what a cycle and the log's one-second
// stamps may add to it on a busy machine.
constexpr long long kWaitAfterReport = 60;
constexpr long long kCycleAndStamps = 5;  // a gap past it is a lost cycle (15 s more) or worse
// Settle (at most 3 s), the cycle and the stamps.
constexpr long long kNewAddressReported = 6;
constexpr double kMostInTheBusiestQuarter = 0.6;

// Seconds on the log's clock (its local stamps read as if UTC), now.
long long stampNow() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return static_cast<long long>(::timegm(&local));
}

// One agent's delivered reports and early ends, from its log.
struct AgentLog {
  std::vector<long long> delivered;  // the stamps of reports whose connection was made
  std::vector<long long> early;      // of "Addresses changed" lines
};

AgentLog readAgentLog(const std::string& text) {
  AgentLog log;
  long long sent = -1;  // this cycle's report, until a failure line says otherwise; -1: none
  for (const std::string& line : linesContaining(text, "")) {
    const std::string message = line.size() > 20 ? line.substr(20) : "";
    if (message.rfind("main, Found uname = ", 0) == 0) {
      if (sent >= 0) log.delivered.push_back(sent);
      sent = -1;
    } else if (message.rfind("sendUname, ", 0) == 0) {
      sent = logStampSeconds(line);
    } else if (message.rfind("sockWriteLine, ", 0) == 0) {
      sent = -1;
    } else if (message.rfind("main, Addresses changed", 0) == 0) {
      log.early.push_back(logStampSeconds(line));
    }
  }
  if (sent >= 0) log.delivered.push_back(sent);
  return log;
}

// The share of `stamps` in the busiest 15 s of the minute, all folded onto
// one minute.
double busiestQuarterShare(const std::vector<long long>& stamps) {
  if (stamps.empty()) return 0;
  size_t most = 0;
  for (long long start = 0; start < 60; ++start) {
    const size_t in = std::count_if(stamps.begin(), stamps.end(),
                                    [&](long long t) { return ((t - start) % 60 + 60) % 60 < 15; });
    most = std::max(most, in);
  }
  return static_cast<double>(most) / static_cast<double>(stamps.size());
}

class AgentFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enterPrivateNamespaces();
    if (why.empty()) why = makeVethPair();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
    // Each agent's `last` prints the history in its own working folder.
    const std::string last = sandbox_->dir() + "/fleet-last";
    FILE* script = std::fopen(last.c_str(), "w");
    ASSERT_NE(script, nullptr);
    std::fputs("#!/bin/sh\nexec cat history\n", script);
    std::fclose(script);
    std::filesystem::permissions(last, std::filesystem::perms::owner_all);
    sandbox_->mountOver(last, "/usr/bin/last");
    for (int i = 0; i < kAgents; ++i) {
      const std::string name = "mac" + std::to_string(100 + i).substr(1);
      programs_.push_back(sandbox_->installAgent(name));
      folders_.push_back(sandbox_->dir() + "/" + name);
      FILE* history = std::fopen((folders_.back() + "/history").c_str(), "w");
      ASSERT_NE(history, nullptr);
      std::fputs(consoleLogin("user" + name.substr(3)).c_str(), history);
      std::fclose(history);
    }
  }

  void startAll() {
    for (int i = 0; i < kAgents; ++i) {
      agents_.push_back(std::make_unique<AgentProcess>(
          *sandbox_, AgentOptions{.program = programs_[i], .argv = {programs_[i]}, .workingDirectory = folders_[i]}));
    }
  }
  void signalAll(int signal) {
    for (auto& agent : agents_) ::kill(agent->pid(), signal);
  }

  std::vector<AgentLog> logs() const {
    std::vector<AgentLog> all;
    for (const auto& folder : folders_) all.push_back(readAgentLog(readFile(folder + "/log/dorvane.log")));
    return all;
  }

  // Every delivered report in [from, to), from every agent.
  std::vector<long long> reportsWithin(long long from, long long to) const {
    std::vector<long long> stamps;
    for (const AgentLog& log : logs()) {
      for (long long t : log.delivered) {
        if (t >= from && t < to) stamps.push_back(t);
      }
    }
    return stamps;
  }

  // Folded onto a minute, the reports of the minute that begins 20 s after
  // `event` (the reports that the event itself brought are over by then).
  double spreadAfter(const char* event, long long at) {
    const auto stamps = reportsWithin(at + 20, at + 80);
    const double share = busiestQuarterShare(stamps);
    std::printf("[ figures  ] after %s: %zu reports in the minute from 20 s on, %.0f%% in its busiest 15 s\n", event,
                stamps.size(), 100 * share);
    // About one report per agent: a cycle is a little over 60 s, so an
    // agent may report just before the minute and just after it.
    EXPECT_GE(stamps.size(), static_cast<size_t>(kAgents - 5)) << event;
    return share;
  }

  static void sleepUntilStamp(long long stamp) {
    while (stampNow() < stamp) std::this_thread::sleep_for(200ms);
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::vector<std::string> programs_;
  std::vector<std::string> folders_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;
};

TEST_F(AgentFleet, AfterEveryEventThatHitsThemAllAtOnceTheirReportsSpreadOverTheMinute) {
  // Started at one moment while the server answers: every first report
  // comes in the same second or two.
  auto server = std::make_unique<ReportServer>(kReportPort);
  const long long started = stampNow();
  startAll();
  ASSERT_TRUE(server->waitForReports(kAgents, 20s)) << server->reports().size() << " reports";
  sleepUntilStamp(started + 85);
  EXPECT_LE(spreadAfter("a start at one moment while the server answered", started), kMostInTheBusiestQuarter);

  // Killed, and started again at one moment while the server refuses:
  // their attempts march in step, 15 s apart.
  const long long restarted = stampNow();
  agents_.clear();
  server.reset();
  startAll();
  std::this_thread::sleep_for(35s);
  server = std::make_unique<ReportServer>(kReportPort);
  const long long serverBack = stampNow();
  ASSERT_TRUE(server->waitForReports(kAgents, 20s)) << server->reports().size() << " reports";
  sleepUntilStamp(serverBack + 85);
  EXPECT_LE(spreadAfter("a start at one moment while the server refused", serverBack), kMostInTheBusiestQuarter);

  // A new address that every agent sees at once: each reports it within
  // seconds, and keeps its place in the minute.
  const long long changed = stampNow();
  ASSERT_TRUE(ip("addr add 10.1.0.2/24 dev v0"));
  sleepUntilStamp(changed + 85);
  // By an early cycle, or by its regular one when that came within the
  // settle.
  long long slowest = 0;
  int early = 0;
  for (const AgentLog& log : logs()) {
    early += std::any_of(log.early.begin(), log.early.end(), [&](long long t) { return t >= changed; });
    const auto report = std::find_if(log.delivered.begin(), log.delivered.end(),
                                     [&](long long t) { return t >= changed; });
    ASSERT_NE(report, log.delivered.end());
    slowest = std::max(slowest, *report - changed);
  }
  std::printf("[ figures  ] a new address: every agent reported within %lld s (%d by an early cycle)\n", slowest,
              early);
  EXPECT_GE(early, kAgents / 2);
  EXPECT_LE(slowest, kNewAddressReported);
  EXPECT_LE(spreadAfter("an address change", changed), kMostInTheBusiestQuarter);

  // The server away for 75 s.
  const long long outage = stampNow();
  server.reset();
  std::this_thread::sleep_for(75s);
  server = std::make_unique<ReportServer>(kReportPort);
  const long long outageEnded = stampNow();
  sleepUntilStamp(outageEnded + 85);
  EXPECT_LE(spreadAfter("a 75 s outage", outageEnded), kMostInTheBusiestQuarter);

  // Every agent stopped for 80 s and continued: every wait fell due while
  // it did not run.
  const long long stopped = stampNow();
  signalAll(SIGSTOP);
  std::this_thread::sleep_for(80s);
  signalAll(SIGCONT);
  const long long continued = stampNow();
  sleepUntilStamp(continued + 85);
  EXPECT_LE(spreadAfter("a stop and continue of them all", continued), kMostInTheBusiestQuarter);

  // No agent more than 60 s between reports while the server answered and
  // it ran (the gaps that span the restart, the outage or the stop left
  // out).
  long long longest = 0;
  for (const AgentLog& log : logs()) {
    for (size_t i = 1; i < log.delivered.size(); ++i) {
      const long long from = log.delivered[i - 1], to = log.delivered[i];
      const bool spansRestart = from < serverBack && to > restarted;
      const bool spansOutage = from < outageEnded && to > outage;
      const bool spansStop = from < continued && to > stopped;
      if (!spansRestart && !spansOutage && !spansStop) longest = std::max(longest, to - from);
    }
  }
  std::printf("[ figures  ] longest time between an agent's reports while the server answered: %lld s\n", longest);
  EXPECT_LE(longest, kWaitAfterReport + kCycleAndStamps);
  for (auto& agent : agents_) EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace e2e
