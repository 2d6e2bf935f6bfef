#include "dorvane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "address_watch_fake.h"
#include "built_in_values.h"
#include "env_fake.h"
#include "logger_fake.h"

namespace dorvane {
namespace {

using namespace dorvane::testing;
using std::chrono::seconds;

// Hands out scripted names and delivery results, and records what it sent.
class ScriptedSteps final : public PollSteps {
 public:
  ScriptedSteps(std::vector<std::string> users, std::vector<bool> delivered)
      : users_(std::move(users)), delivered_(std::move(delivered)) {}
  std::string findConsoleUser() override {
    if (throwInFind) throw std::bad_alloc();
    if (duringFind) duringFind();
    return users_.at(found_++);
  }
  bool sendReport(const std::string& name) override {
    if (throwInSend) throw std::bad_alloc();
    sent.push_back(name);
    return delivered_.at(sent.size() - 1);
  }
  std::vector<std::string> sent;
  bool throwInFind = false;
  bool throwInSend = false;
  std::function<void()> duringFind;  // what happens while the probe runs

 private:
  std::vector<std::string> users_;
  std::vector<bool> delivered_;
  size_t found_ = 0;
};

TEST(PollCycle, WaitDependsOnWhatTheCycleFound) {
  const struct {
    const char* user;
    bool delivered;
    seconds wantWait;
    bool wantSent;
  } cases[] = {
      {"alice", true, seconds(60), true},
      {"alice", false, seconds(15), true},
      {"", true, seconds(15), false},  // sendReport is never asked about an empty name
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScriptedSteps steps({c.user}, {c.delivered});
    EXPECT_EQ(pollCycle(steps, PollSettings{}), c.wantWait) << c.user << " " << c.delivered;
    EXPECT_EQ(steps.sent.size(), c.wantSent ? 1u : 0u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("main, Found uname = ") + c.user + "\n"});
  }
}

TEST(PollCycle, ACycleThatRunsOutOfMemoryEndsThereAndCountsAsUndelivered) {
  LogCapture log;
  ScriptedSteps findFails({"alice"}, {true});
  findFails.throwInFind = true;
  EXPECT_EQ(pollCycle(findFails, PollSettings{}), seconds(15));
  EXPECT_TRUE(log.messages().empty());

  ScriptedSteps sendFails({"alice"}, {true});
  sendFails.throwInSend = true;
  EXPECT_EQ(pollCycle(sendFails, PollSettings{}), seconds(15));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"main, Found uname = alice\n"});
}

// The poll loop over a fake clock and a fake address watch; the loop's
// waits are read back from the fake clock. The loop runs with the agent's
// own settings: a test changes at most the settle, fixed within its
// built-in range so that each wait can be named.
struct Loop {
  explicit Loop(PollSettings settings = PollSettings{}) : poll(settings), watch(env, {"192.168.1.20"}) {}
  void run(PollSteps& steps) { runPollLoop(steps, poll, wait, schedule, env); }
  // How far each wait reached past the one before, from 0.
  std::vector<std::chrono::nanoseconds> reaches() const {
    std::vector<std::chrono::nanoseconds> lengths;
    std::chrono::nanoseconds last{0};
    for (const auto& wait : env.waits) lengths.push_back(wait.deadline - std::exchange(last, wait.deadline));
    return lengths;
  }
  FakeEnv env;
  PollSettings poll;
  FakeAddressWatch watch;
  CycleWait wait{env, watch, poll, RandomDraws(env, 1)};
  ReportSchedule schedule{poll, RandomDraws(env, 2)};
};

TEST(PollLoop, ReportsEveryCycleAndCarriesNothingOver) {
  // alice twice (reported again although unchanged), nobody, then bob with
  // the server down.
  LogCapture log;
  ScriptedSteps steps({"alice", "alice", "", "bob"}, {true, true, false});
  Loop loop;
  // The wait after the process's first report is drawn (a fleet may have
  // started at one moment): here the longest, which a wait of the plain
  // schedule is too.
  loop.env.randomValues = {59};
  loop.env.stopAfterWaits = 4;
  EXPECT_THROW(loop.run(steps), FakeEnv::Stop);
  EXPECT_EQ(loop.reaches(), (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(60), seconds(15), seconds(15)}));
  EXPECT_EQ(steps.sent, (std::vector<std::string>{"alice", "alice", "bob"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"main, Found uname = alice\n", "main, Found uname = alice\n",
                                                     "main, Found uname = \n", "main, Found uname = bob\n"}));
}

// A change of addresses ends the wait after the settle, with one line that
// says why; the next cycle comes at once, and the one after it when the
// wait cut short was due, keeping the machine's place in the minute.
TEST(PollLoop, AChangeOfAddressesBringsTheNextCycleAtOnceWithOneLine) {
  LogCapture log;
  ScriptedSteps steps({"alice", "alice", "alice"}, {true, true, true});
  Loop loop(PollSettings{.settleMin = seconds(2), .settleMax = seconds(2)});
  loop.watch.changeAt(seconds(30), {"10.1.0.2", "2001:db8::2"});
  loop.env.randomValues = {59};  // the first report's drawn wait: 60 s
  loop.env.stopAfterWaits = 4;
  EXPECT_THROW(loop.run(steps), FakeEnv::Stop);
  // To 60 s, cut short by the news at 30 s; the settle, to 32 s; the rest
  // of the wait cut short, to 60 s; then the full wait.
  EXPECT_EQ(loop.reaches(), (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(-28), seconds(28), seconds(60)}));
  EXPECT_EQ(steps.sent.size(), 3u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"main, Found uname = alice\n",
                                                     "main, Addresses changed, next cycle now: 10.1.0.2 2001:db8::2\n",
                                                     "main, Found uname = alice\n", "main, Found uname = alice\n"}));
}

// The loop tells the schedule how each wait ended: after the first
// report, a wait slept through, a failed attempt and a cycle with nobody at
// the console, the next wait is drawn (never longer than 60 s); after an
// early cycle the wait it cut short ends when it was due, and a failed
// early attempt is retried by then; otherwise the wait is the fixed one.
// Early cycles stay 15 s apart.
class TimedSteps final : public PollSteps {
 public:
  TimedSteps(FakeEnv& env, std::vector<std::string> users, std::vector<bool> delivered)
      : env_(env), users_(std::move(users)), delivered_(std::move(delivered)) {}
  std::string findConsoleUser() override {
    starts.push_back(env_.continuousNow());
    waitsBefore.push_back(env_.waits.size());
    if (auto hook = hooks.find(starts.size()); hook != hooks.end()) hook->second();
    return users_.at(starts.size() - 1);
  }
  bool sendReport(const std::string&) override { return delivered_.at(starts.size() - 1); }
  std::vector<Env::ContinuousTime> starts;           // each cycle's start
  std::vector<size_t> waitsBefore;                   // and the waits recorded by then
  std::map<size_t, std::function<void()>> hooks;     // run as cycle N (from 1) starts

 private:
  FakeEnv& env_;
  std::vector<std::string> users_;
  std::vector<bool> delivered_;
};

TEST(PollLoop, DrawsTheWaitAfterACycleManyMachinesMayHaveShared) {
  LogCapture log;
  Loop loop(PollSettings{.settleMin = seconds(2), .settleMax = seconds(2)});
  enum Wait { fixed, drawn, rest28s, rest13s };
  const struct {
    const char* cycle;
    const char* user;
    bool delivered;
    Wait wait;
  } cycles[] = {
      {"1: the first: machines may have started together", "alice", true, drawn},
      {"2: on schedule; the machine sleeps 10 min in the wait", "alice", true, fixed},
      {"3: at wake", "alice", true, drawn},
      {"4: on schedule; the address changes 30 s into the wait", "alice", true, fixed},
      {"5: early, 32 s into the wait; another change 5 s later", "alice", true, rest28s},
      {"6: early again, 15 s after 5; the server is down: the retry when 5's wait was due", "alice", false, rest13s},
      {"7: the server is back", "alice", true, drawn},
      {"8: on schedule", "alice", true, fixed},
      {"9: nobody at the console", "", false, fixed},
      {"10: someone again", "alice", true, drawn},
      {"11: on schedule", "alice", true, fixed},
  };
  std::vector<std::string> users;
  std::vector<bool> delivered;
  for (const auto& c : cycles) users.push_back(c.user), delivered.push_back(c.delivered);
  users.push_back("alice"), delivered.push_back(true);  // its wait ends the test
  TimedSteps steps(loop.env, users, delivered);
  steps.hooks[2] = [&] { loop.env.asleepInNextWait = seconds(600); };
  steps.hooks[4] = [&] { loop.watch.changeAt(loop.env.continuousNow() + seconds(30), {"10.1.0.2"}); };
  steps.hooks[5] = [&] { loop.watch.changeAt(loop.env.continuousNow() + seconds(5), {"10.1.0.3"}); };
  steps.hooks[users.size()] = [&] { loop.env.stopAfterWaits = loop.env.waits.size() + 1; };
  EXPECT_THROW(loop.run(steps), FakeEnv::Stop);
  ASSERT_EQ(steps.starts.size(), std::size(cycles) + 1);
  // A wait's length: the deadline it set first, from its cycle's start (a
  // cycle takes no time here).
  auto waitOf = [&](size_t cycle) { return loop.env.waits.at(steps.waitsBefore.at(cycle)).deadline - steps.starts[cycle]; };
  for (size_t i = 0; i < std::size(cycles); ++i) {
    const auto length = waitOf(i);
    const auto usual = cycles[i].delivered ? seconds(60) : seconds(15);
    if (cycles[i].wait == fixed) {
      EXPECT_EQ(length, usual) << cycles[i].cycle;
    } else if (cycles[i].wait == rest28s) {
      EXPECT_EQ(length, seconds(28)) << cycles[i].cycle;  // what was left of the wait cut short
    } else if (cycles[i].wait == rest13s) {
      EXPECT_EQ(length, seconds(13)) << cycles[i].cycle;  // sooner than the retry's 15 s
    } else {
      // This seed draws none of them at 60 s itself.
      EXPECT_GE(length, seconds(1)) << cycles[i].cycle;
      EXPECT_LT(length, seconds(60)) << cycles[i].cycle;
    }
  }
  // The second change ends cycle 5's wait when the 15 s spacing runs out,
  // not at its settle.
  EXPECT_EQ(steps.starts[5] - steps.starts[4], seconds(15));
  EXPECT_EQ(steps.starts[2] - steps.starts[1], seconds(600));
}

// A watch that cannot start and addresses that cannot be read are told
// apart, each once per spell; trouble met before the first cycle is told
// after it.
TEST(PollLoop, TroubleWithTheAddressWatchIsLoggedOncePerSpell) {
  const std::string kFound = "main, Found uname = \n";
  const struct {
    std::deque<std::string> startErrors;
    std::deque<std::string> readErrors;
    std::vector<std::string> messages;
  } cases[] = {
      {{"netlink socket: Too many open files", "netlink socket: Too many open files"},
       {},
       {kFound, "main, Cannot watch the addresses, waits run their full time: netlink socket: Too many open files\n",
        kFound, kFound, kFound}},
      {{},
       {"netlink socket: Too many open files", "netlink socket: Too many open files"},
       {kFound, "main, Cannot read the addresses: netlink socket: Too many open files\n", kFound, kFound, kFound}},
      // Spells that run on through every wait.
      {std::deque<std::string>(20, "netlink socket: Too many open files"),
       {},
       {kFound, "main, Cannot watch the addresses, waits run their full time: netlink socket: Too many open files\n",
        kFound, kFound, kFound}},
      {{},
       std::deque<std::string>(20, "netlink socket: Too many open files"),
       {kFound, "main, Cannot read the addresses: netlink socket: Too many open files\n", kFound, kFound, kFound}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScriptedSteps steps({"", "", "", ""}, {});
    Loop loop;
    loop.watch.startErrors = c.startErrors;
    loop.watch.readErrors = c.readErrors;
    loop.env.stopAfterWaits = 4;
    EXPECT_THROW(loop.run(steps), FakeEnv::Stop);
    EXPECT_EQ(loop.reaches(), (std::vector<std::chrono::nanoseconds>{seconds(15), seconds(15), seconds(15), seconds(15)}));
    EXPECT_EQ(log.messages(), c.messages);
  }
}

// The watch's first set is read before the first cycle: a change while the
// first cycle runs ends the first wait.
TEST(PollLoop, AChangeDuringTheFirstCycleEndsTheFirstWait) {
  LogCapture log;
  ScriptedSteps steps({"alice", "alice"}, {true, true});
  Loop loop(PollSettings{.settleMin = seconds(2), .settleMax = seconds(2)});
  steps.duringFind = [&] {  // the first probe takes 3 s, and the address changes meanwhile
    if (loop.env.continuousNow() > seconds(0)) return;
    loop.watch.changeAt(seconds(1), {"10.1.0.2"});
    loop.env.setContinuous(seconds(3));
  };
  loop.env.stopAfterWaits = 3;
  EXPECT_THROW(loop.run(steps), FakeEnv::Stop);
  // To 3 s and the wait drawn after the first report, cut short at once by
  // the news; the settle, to 5 s; then on to when the wait cut short was
  // due.
  const std::vector<std::chrono::nanoseconds> reaches = loop.reaches();
  ASSERT_EQ(reaches.size(), 3u);
  const auto firstDeadline = reaches[0];
  EXPECT_GT(firstDeadline, seconds(5)) << "this seed's draw ends the wait before the settle";
  EXPECT_LE(firstDeadline, seconds(63));
  EXPECT_EQ(reaches, (std::vector<std::chrono::nanoseconds>{firstDeadline, seconds(5) - firstDeadline,
                                                           firstDeadline - seconds(5)}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"main, Found uname = alice\n",
                                                     "main, Addresses changed, next cycle now: 10.1.0.2\n",
                                                     "main, Found uname = alice\n"}));
}

// Where the system's random source fails, the settle and the wait drawn
// after a report come from streams of their own: were they one stream,
// each settle would tell the wait drawn with it, and machines whose
// changes settled alike would report in step. Over many seeds, the first
// wait (drawn after the first report) and the settle of a change 1 ms into
// it are as good as uncorrelated.
TEST(Pacing, TheSettleAndTheScheduleDrawApartWhereTheSystemsSourceFails) {
  const PollSettings poll{.settleMin = std::chrono::milliseconds(1),
                          .settleMax = std::chrono::milliseconds(1000),
                          .spreadWaitMin = seconds(2)};
  const int seeds = 500;
  std::vector<double> waits, settles;
  for (uint64_t seed = 0; seed < seeds; ++seed) {
    FakeEnv env;  // its random source fails: every draw comes from a fallback stream
    FakeAddressWatch watch(env, {"192.168.1.20"});
    watch.changeAt(std::chrono::milliseconds(1), {"10.1.0.2"});
    Pacing pacing = makePacing(env, watch, poll, seed);
    ScriptedSteps steps({"alice"}, {true});
    env.stopAfterWaits = 2;
    EXPECT_THROW(runPollLoop(steps, poll, pacing.wait, pacing.schedule, env), FakeEnv::Stop);
    ASSERT_EQ(env.waits.size(), 2u);
    waits.push_back(std::chrono::duration<double>(env.waits[0].deadline).count());
    settles.push_back(std::chrono::duration<double>(env.waits[1].deadline - std::chrono::milliseconds(1)).count());
    ASSERT_LE(settles.back(), 1.0);
  }
  auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
  };
  const double waitMean = mean(waits), settleMean = mean(settles);
  double covariance = 0, waitSquares = 0, settleSquares = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    covariance += (waits[i] - waitMean) * (settles[i] - settleMean);
    waitSquares += (waits[i] - waitMean) * (waits[i] - waitMean);
    settleSquares += (settles[i] - settleMean) * (settles[i] - settleMean);
  }
  // Independent draws: about 0, with a standard deviation of 0.045 over
  // 500 seeds. One stream: close to 1.
  EXPECT_LT(std::abs(covariance / std::sqrt(waitSquares * settleSquares)), 0.2);
}

// The line stays short whatever the count: the first 10 addresses, then
// how many more.
TEST(PollLoop, AnEarlyEndNamesTheFirstAddressesAndHowManyMore) {
  auto changedTo = [](size_t count) {
    WaitResult changed;
    changed.end = WaitResult::End::addressesChanged;
    for (size_t i = 0; i < count; ++i) {
      changed.addresses.push_back("2001:db8:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i) + ":1");
    }
    return changed;
  };
  WaitResult changed;
  changed.end = WaitResult::End::addressesChanged;
  changed.addresses = {"10.1.0.2", "2001:db8::2"};
  EXPECT_EQ(earlyEndLine(changed), "main, Addresses changed, next cycle now: 10.1.0.2 2001:db8::2");
  const std::string ten = earlyEndLine(changedTo(10));
  EXPECT_EQ(ten.find(" more"), std::string::npos) << ten;
  EXPECT_EQ(earlyEndLine(changedTo(11)), ten + " and 1 more");
  EXPECT_EQ(earlyEndLine(changedTo(5000)), ten + " and 4990 more");
  WaitResult longest = changedTo(0);
  longest.addresses.assign(5000, "0000:0000:0000:0000:0000:ffff:255.255.255.255");  // longer than inet_ntop gives
  EXPECT_LT(earlyEndLine(longest).size() + sizeof "2026/03/02 09:14:31 \n", 1024u);
  EXPECT_EQ(earlyEndLine(WaitResult{}), "");
}

TEST(VersionBanner, SixLines) {
  const BannerSettings banner{.product = "Dorvane",
                              .version = "1.0.7",
                              .company = "Kestrow",
                              .homepage = "https://www.kestrow.com",
                              .contact = "support@kestrow.com"};
  EXPECT_EQ(versionBanner(banner),
            "*********************************************************************\n"
            "Dorvane 1.0.7\n"
            "  Company : Kestrow\n"
            "  Homepage : https://www.kestrow.com\n"
            "  Contact : support@kestrow.com\n"
            "*********************************************************************\n");
}

// The values a build may be configured with are the ones it was configured
// with, taken from the CMake cache apart from the agent's own way there
// (build_config.h and Settings); the rest are fixed.
TEST(VersionBanner, BuiltInValuesComeFromTheBuild) {
  const BannerSettings builtIn;
  EXPECT_EQ(builtIn.product, "Dorvane");
  EXPECT_EQ(builtIn.version, kVersion);
  EXPECT_EQ(builtIn.company, "Kestrow");
  EXPECT_EQ(builtIn.homepage, std::string_view(configured::kHomepage));
  EXPECT_EQ(builtIn.contact, std::string_view(configured::kContact));
  EXPECT_EQ(ReportSettings{}.serverHost, std::string_view(configured::kServerHost));
}

// A default build has the defaults the README states: a slip in a default
// in CMakeLists.txt fails here. Only a value given to CMake on purpose (-D,
// a preset, an initial cache; never one that merely differs from the
// CACHE line) keeps this from checking that default: the rest are checked,
// and the test skips, naming what it left out.
TEST(VersionBanner, ADefaultBuildHasTheDocumentedValues) {
  if (configured::kServerHostIsDefault) {
    EXPECT_EQ(ReportSettings{}.serverHost, kDefaultServerHost);
  }
  if (configured::kHomepageIsDefault) {
    EXPECT_EQ(BannerSettings{}.homepage, kDefaultHomepage);
  }
  if (configured::kContactIsDefault) {
    EXPECT_EQ(BannerSettings{}.contact, kDefaultContact);
  }
  const std::string otherwise = valuesConfiguredOtherwise();
  if (!otherwise.empty() && !HasFailure()) {
    GTEST_SKIP() << "this build was given " << otherwise
                 << " when configured, so that default is not checked here; a build with the defaults checks it";
  }
}

TEST(LogFilePath, BesideTheProgramOrUnderTheWorkingDirectory) {
  const struct {
    const char* argv0;
    const char* want;
    bool asksForWorkingDirectory;
  } cases[] = {
      {"/opt/agent/dorvane", "/opt/agent/log/dorvane.log", false},
      {"dorvane", "/tmp/log/dorvane.log", true},  // started by bare name through PATH
      {"./dorvane", "/tmp/log/dorvane.log", true},
      {"bin/dorvane", "/tmp/bin/log/dorvane.log", true},
      {"../opt/./agent/dorvane", "/opt/agent/log/dorvane.log", true},
      {"/dorvane", "/log/dorvane.log", false},
      {"", "/tmp/log/dorvane.log", true},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.workingDirectoryValue = "/tmp";
    std::string error;
    EXPECT_EQ(logFilePathFor(c.argv0, env, LogSettings{}, &error), std::optional<std::string>(c.want)) << c.argv0;
    EXPECT_EQ(env.workingDirectoryAsked, c.asksForWorkingDirectory ? 1 : 0) << c.argv0;
  }
}

TEST(LogFilePath, GoneWorkingDirectoryMattersOnlyForRelativeStarts) {
  FakeEnv gone;
  gone.workingDirectoryValue = std::nullopt;
  gone.workingDirectoryError = "getcwd: No such file or directory";
  std::string error;
  EXPECT_EQ(logFilePathFor("/opt/agent/dorvane", gone, LogSettings{}, &error),
            std::optional<std::string>("/opt/agent/log/dorvane.log"));
  EXPECT_EQ(error, "");
  EXPECT_EQ(logFilePathFor("dorvane", gone, LogSettings{}, &error), std::nullopt);
  EXPECT_EQ(error, "getcwd: No such file or directory");
}

}  // namespace
}  // namespace dorvane
