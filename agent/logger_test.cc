#include "logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "env_fake.h"
#include "test_helpers.h"

namespace dorvane {
namespace {

using namespace dorvane::testing;

// 2026-12-15 22:46:01.999 UTC
constexpr int64_t kMomentMilliseconds = 1797374761999;
const Env::TimePoint kMoment{std::chrono::milliseconds(kMomentMilliseconds)};

TEST(FormatLogLine, LocalDateAndTimeThenMessage) {
  ScopedTimeZone zone("Asia/Tokyo");  // UTC+9, no daylight saving: next day
  const struct {
    const char* message;
    const char* want;
  } cases[] = {
      {"main, Found uname = alice", "2026/12/16 07:46:01 main, Found uname = alice\n"},
      {"main, Found uname = ", "2026/12/16 07:46:01 main, Found uname = \n"},
      {"sendUname, uname = a / b\n", "2026/12/16 07:46:01 sendUname, uname = a / b\n"},
      {"", "2026/12/16 07:46:01 \n"},
      {"two\n\n", "2026/12/16 07:46:01 two\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(kMoment, c.message), c.want);
}

TEST(FormatLogLine, FractionNeverRoundsUpToTheNextSecond) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(formatLogLine(kMoment, "x"), "2026/12/15 22:46:01 x\n");
  EXPECT_EQ(formatLogLine(std::chrono::system_clock::from_time_t(1797374761), "x"), "2026/12/15 22:46:01 x\n");
}

// Fails the test if two lines are ever written at the same time.
class OverlapDetectingSink : public LineSink {
 public:
  void writeLine(std::string_view line) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();
    lines_.emplace_back(line);
    inside_.fetch_sub(1);
  }
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::vector<std::string> lines_;
};

TEST(Logger, OneLineAtATimeFromManyThreads) {
  FakeEnv env(kMomentMilliseconds);
  auto sink = std::make_shared<OverlapDetectingSink>();
  Logger logger(env, sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger] {
      for (int i = 0; i < 500; ++i) logger.log("line");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(sink->overlapped_);
  EXPECT_EQ(sink->lines_.size(), 2000u);
}

TEST(Logger, ReplacedDestinationGetsTheFollowingLines) {
  FakeEnv env(kMomentMilliseconds);
  auto first = std::make_shared<OverlapDetectingSink>();
  auto second = std::make_shared<OverlapDetectingSink>();
  Logger logger(env, first);
  logger.log("one");
  logger.attach(env, second);
  logger.log("two");
  ASSERT_EQ(first->lines_.size(), 1u);
  ASSERT_EQ(second->lines_.size(), 1u);
  EXPECT_NE(second->lines_[0].find(" two\n"), std::string::npos);
}

TEST(Logger, DropsLinesWhileDetached) {
  FakeEnv env(kMomentMilliseconds);
  auto sink = std::make_shared<OverlapDetectingSink>();
  Logger logger;
  logger.log("before");
  logger.attach(env, sink);
  logger.log("attached");
  logger.detach();
  logger.log("after");
  ASSERT_EQ(sink->lines_.size(), 1u);
  EXPECT_NE(sink->lines_[0].find(" attached\n"), std::string::npos);
}

TEST(FdSink, WritesWholeLinesAndSurvivesAClosedReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink(fds[1]).writeLine("hello\n");
  char buffer[16] = {};
  ASSERT_EQ(read(fds[0], buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "hello\n");

  // With the reader gone the write fails; the agent ignores SIGPIPE, and
  // the sink must simply give up on the line.
  close(fds[0]);
  auto old = signal(SIGPIPE, SIG_IGN);
  FdSink(fds[1]).writeLine("lost\n");
  signal(SIGPIPE, old);
  close(fds[1]);
}

}  // namespace
}  // namespace dorvane
