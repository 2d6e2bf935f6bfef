#include "dorvane.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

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

TEST(PollLoop, ReportsEveryCycleAndCarriesNothingOver) {
  // alice twice (reported again although unchanged), nobody, then bob with
  // the server down.
  LogCapture log;
  ScriptedSteps steps({"alice", "alice", "", "bob"}, {true, true, false});
  FakeEnv env;
  env.stopAfterSleeps = 4;
  EXPECT_THROW(runPollLoop(steps, PollSettings{}, env), FakeEnv::Stop);
  EXPECT_EQ(env.sleeps, (std::vector<seconds>{seconds(60), seconds(60), seconds(15), seconds(15)}));
  EXPECT_EQ(steps.sent, (std::vector<std::string>{"alice", "alice", "bob"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"main, Found uname = alice\n", "main, Found uname = alice\n",
                                                     "main, Found uname = \n", "main, Found uname = bob\n"}));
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
