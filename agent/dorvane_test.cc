#include "dorvane.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "log_capture_test_util.h"

namespace dorvane {
namespace {

class PollCycleTest : public ::testing::Test {
 protected:
  LogCapture log_;
  std::vector<std::string> sent_;
};

TEST_F(PollCycleTest, WaitDependsOnWhatTheCycleFound) {
  const struct {
    const char* user;
    bool delivered;
    int wantWait;
    bool wantSent;
  } cases[] = {
      {"alice", true, 60, true},
      {"alice", false, 15, true},
      {"", true, 15, false},  // sendUname is never asked about an empty name
  };
  for (const auto& c : cases) {
    sent_.clear();
    const size_t linesBefore = log_.messages().size();
    PollSteps steps{[&] { return std::string(c.user); },
                    [&](const std::string& name) {
                      sent_.push_back(name);
                      return c.delivered;
                    }};
    EXPECT_EQ(pollCycle(steps), c.wantWait) << c.user << " " << c.delivered;
    EXPECT_EQ(sent_.size(), c.wantSent ? 1u : 0u);
    const std::vector<std::string> messages = log_.messages();
    ASSERT_EQ(messages.size(), linesBefore + 1);
    EXPECT_EQ(messages.back(), std::string("main, Found uname = ") + c.user + "\n");
  }
}

// A sleeper that records waits and ends the endless loop after a few.
class CountingEnv : public Env {
 public:
  struct Stop {};
  explicit CountingEnv(size_t cycles) : cycles_(cycles) {}
  TimePoint now() override { return {}; }
  void sleepSeconds(int seconds) override {
    waits.push_back(seconds);
    if (waits.size() == cycles_) throw Stop{};
  }
  std::vector<int> waits;

 private:
  size_t cycles_;
};

TEST_F(PollCycleTest, LoopReportsEveryCycleAndCarriesNothingOver) {
  // alice twice (reported again although unchanged), nobody, then bob with
  // the server down.
  std::vector<std::string> users = {"alice", "alice", "", "bob"};
  size_t next = 0;
  PollSteps steps{[&] { return users[next++]; },
                  [&](const std::string& name) {
                    sent_.push_back(name);
                    return name != "bob";
                  }};
  CountingEnv env(users.size());
  EXPECT_THROW(runPollLoop(steps, env), CountingEnv::Stop);
  EXPECT_EQ(env.waits, (std::vector<int>{60, 60, 15, 15}));
  EXPECT_EQ(sent_, (std::vector<std::string>{"alice", "alice", "bob"}));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"main, Found uname = alice\n", "main, Found uname = alice\n",
                                                     "main, Found uname = \n", "main, Found uname = bob\n"}));
}

TEST(VersionBanner, SixLinesWithTheBuiltInAddresses) {
  const std::string stars(69, '*');
  EXPECT_EQ(versionBanner(), stars + "\nDorvane 1.0.7\n  Company : Kestrow\n  Homepage : " + build::kHomepage +
                                 "\n  Contact : " + build::kContact + "\n" + stars + "\n");
}

TEST(LogFilePath, BesideTheProgramOrUnderTheWorkingDirectory) {
  WorkingDirectoryFn cwd = [](std::string*) -> std::optional<std::string> { return "/tmp"; };
  const struct {
    const char* argv0;
    const char* want;
  } cases[] = {
      {"/opt/agent/dorvane", "/opt/agent/log/dorvane.log"},
      {"dorvane", "/tmp/log/dorvane.log"},  // started by bare name through PATH
      {"./dorvane", "/tmp/log/dorvane.log"},
      {"bin/dorvane", "/tmp/bin/log/dorvane.log"},
      {"../opt/./agent/dorvane", "/opt/agent/log/dorvane.log"},
      {"/dorvane", "/log/dorvane.log"},
      {"", "/tmp/log/dorvane.log"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(logFilePathFor(c.argv0, cwd, &error), std::optional<std::string>(c.want)) << c.argv0;
  }
}

TEST(LogFilePath, GoneWorkingDirectoryMattersOnlyForRelativeStarts) {
  WorkingDirectoryFn gone = [](std::string* error) -> std::optional<std::string> {
    *error = "getcwd: No such file or directory";
    return std::nullopt;
  };
  std::string error;
  EXPECT_EQ(logFilePathFor("/opt/agent/dorvane", gone, &error),
            std::optional<std::string>("/opt/agent/log/dorvane.log"));
  EXPECT_EQ(logFilePathFor("dorvane", gone, &error), std::nullopt);
  EXPECT_EQ(error, "getcwd: No such file or directory");
}

}  // namespace
}  // namespace dorvane
