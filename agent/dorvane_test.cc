#include "dorvane.h"

#include <gtest/gtest.h>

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
// waits are read back from the fake clock.
struct Loop {
  explicit Loop(PollSettings settings = PollSettings{}) : poll(settings), watch(env, {"192.168.1.20"}) {}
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
  CycleWait wait{env, watch, poll, 1};
};

TEST(PollLoop, ReportsEveryCycleAndCarriesNothingOver) {
  // alice twice (reported again although unchanged), nobody, then bob with
  // the server down.
  LogCapture log;
  ScriptedSteps steps({"alice", "alice", "", "bob"}, {true, true, false});
  Loop loop;
  loop.env.stopAfterWaits = 4;
  EXPECT_THROW(runPollLoop(steps, loop.poll, loop.wait), FakeEnv::Stop);
  EXPECT_EQ(loop.reaches(), (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(60), seconds(15), seconds(15)}));
  EXPECT_EQ(steps.sent, (std::vector<std::string>{"alice", "alice", "bob"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"main, Found uname = alice\n", "main, Found uname = alice\n",
                                                     "main, Found uname = \n", "main, Found uname = bob\n"}));
}

// A change of addresses ends the wait after the settle, with one line that
// says why; the next cycle comes at once, and its own wait runs in full
// from its end.
TEST(PollLoop, AChangeOfAddressesBringsTheNextCycleAtOnceWithOneLine) {
  LogCapture log;
  ScriptedSteps steps({"alice", "alice", "alice"}, {true, true, true});
  Loop loop(PollSettings{.settleMin = seconds(2), .settleMax = seconds(2)});
  loop.watch.changeAt(seconds(30), {"10.1.0.2", "2001:db8::2"});
  loop.env.stopAfterWaits = 4;
  EXPECT_THROW(runPollLoop(steps, loop.poll, loop.wait), FakeEnv::Stop);
  // To 60 s, cut short by the news at 30 s; the settle, to 32 s; then 60 s from there.
  EXPECT_EQ(loop.reaches(), (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(-28), seconds(60), seconds(60)}));
  EXPECT_EQ(steps.sent.size(), 3u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"main, Found uname = alice\n",
                                                     "main, Addresses changed, next cycle now: 10.1.0.2 2001:db8::2\n",
                                                     "main, Found uname = alice\n", "main, Found uname = alice\n"}));
}

TEST(PollLoop, TroubleWithTheAddressWatchIsLoggedOncePerSpell) {
  LogCapture log;
  ScriptedSteps steps({"", "", "", ""}, {});
  Loop loop;
  loop.watch.startErrors = {"netlink socket: Too many open files", "netlink socket: Too many open files"};
  loop.env.stopAfterWaits = 4;
  EXPECT_THROW(runPollLoop(steps, loop.poll, loop.wait), FakeEnv::Stop);
  EXPECT_EQ(loop.reaches(), (std::vector<std::chrono::nanoseconds>{seconds(15), seconds(15), seconds(15), seconds(15)}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "main, Found uname = \n",
                "main, Cannot watch the addresses, waits run their full time: netlink socket: Too many open files\n",
                "main, Found uname = \n", "main, Found uname = \n", "main, Found uname = \n"}));
}

TEST(PollLoop, AnEarlyEndNamesTheAddressesNowOrTheirAbsence) {
  WaitResult changed;
  changed.end = WaitResult::End::addressesChanged;
  changed.addresses = {"10.1.0.2"};
  EXPECT_EQ(earlyEndLine(changed), "main, Addresses changed, next cycle now: 10.1.0.2");
  changed.addresses.clear();
  EXPECT_EQ(earlyEndLine(changed), "main, Addresses changed, next cycle now: no routable address");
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

// Many Macs start their daemons with the same process ids, at much the same
// time after boot: two agents with one process id and one clock still get
// different seeds, from the system's random source; without one, the clock
// tells them apart.
TEST(SettleSeed, DiffersBetweenProcessesWithOneProcessId) {
  FakeEnv env;
  env.setContinuous(std::chrono::seconds(42));
  EXPECT_NE(settleSeed(env), settleSeed(env));

  const pid_t pid = 88;
  const auto now = std::chrono::nanoseconds(42'000'000'017);
  EXPECT_NE(settleSeed(1, now, pid), settleSeed(2, now, pid));
  EXPECT_NE(settleSeed(std::nullopt, now, pid), settleSeed(std::nullopt, now + std::chrono::nanoseconds(1), pid));
  EXPECT_NE(settleSeed(std::nullopt, now, pid), settleSeed(std::nullopt, now, pid + 1));
}

}  // namespace
}  // namespace dorvane
