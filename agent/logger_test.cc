#include "logger.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "env_fake.h"
#include "test_helpers.h"
#include "unique_fd.h"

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
  // Before 1970 a moment's count is negative, and to_time_t cuts the
  // fraction off towards zero, that is up to the next second: half a second
  // before the epoch lies in the last second of 1969, not in 1970's first.
  const Env::TimePoint epoch{};
  EXPECT_EQ(formatLogLine(epoch - std::chrono::milliseconds(500), "x"), "1969/12/31 23:59:59 x\n");
  EXPECT_EQ(formatLogLine(epoch - std::chrono::microseconds(1), "x"), "1969/12/31 23:59:59 x\n");
  EXPECT_EQ(formatLogLine(epoch - std::chrono::milliseconds(1500), "x"), "1969/12/31 23:59:58 x\n");
  EXPECT_EQ(formatLogLine(epoch - std::chrono::seconds(1), "x"), "1969/12/31 23:59:59 x\n");  // whole: as it is
  EXPECT_EQ(formatLogLine(epoch, "x"), "1970/01/01 00:00:00 x\n");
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

// The write call a sink is handed: passes each call on to ::write and tells
// whoever waits when the descriptor first turned out full (EAGAIN).
struct FullPipeSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool metFull = false;
};
FullPipeSignal fullPipe;

ssize_t writeTellingOfAFullPipe(int fd, const void* data, size_t size) {
  const ssize_t n = ::write(fd, data, size);
  if (n < 0 && errno == EAGAIN) {
    const int saved = errno;
    {
      std::lock_guard<std::mutex> lock(fullPipe.mutex);
      fullPipe.metFull = true;
    }
    fullPipe.changed.notify_all();
    errno = saved;
  }
  return n;
}

// Standard output may be a non-blocking pipe (a shell or a supervisor set
// O_NONBLOCK on it) whose reader falls behind. The lines wait for the reader:
// none is lost, none torn, none written twice.
TEST(FdSink, WaitsForAFullNonBlockingPipeAndTearsNoLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  ASSERT_EQ(fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  // The pipe is full before the first line comes.
  std::string before;
  const std::string chunk(4096, '-');
  for (;;) {
    const ssize_t n = write(writeEnd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    before.append(chunk, 0, static_cast<size_t>(n));
  }
  fullPipe.metFull = false;
  // The reader starts once the sink has met the full pipe, and reads in
  // small bites, so space comes back a little at a time and the long lines
  // go out in many parts.
  std::string drained;
  std::thread reader([&] {
    {
      std::unique_lock<std::mutex> lock(fullPipe.mutex);
      fullPipe.changed.wait_for(lock, std::chrono::seconds(5), [] { return fullPipe.metFull; });
    }
    char buffer[1000];
    for (ssize_t n; (n = read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
      drained.append(buffer, static_cast<size_t>(n));
    }
  });
  FdSink sink(writeEnd.get(), writeTellingOfAFullPipe);
  std::string lines;
  for (char fill : {'a', 'b', 'c'}) {
    const std::string line = std::string(20000, fill) + "\n";
    sink.writeLine(line);
    lines += line;
  }
  sink.writeLine("short\n");
  lines += "short\n";
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(fullPipe.metFull) << "the pipe never turned out full: nothing was tested";
  ASSERT_EQ(drained.size(), before.size() + lines.size());
  EXPECT_TRUE(drained == before + lines) << "the lines arrived out of order or changed";
}

// A write call the test scripts. Each call takes the next result: a positive
// number is how many bytes it takes at most, a negative one fails with that
// errno (-EINTR), 0 takes nothing. Past the end of the script every call
// fails with EIO, so a sink that loops on some answer ends the test instead
// of hanging it.
struct WriteScript {
  std::vector<ssize_t> results;
  size_t calls = 0;
  std::string taken;
};
WriteScript script;

ssize_t scriptedWrite(int, const void* data, size_t size) {
  const ssize_t result = script.calls < script.results.size() ? script.results[script.calls] : -EIO;
  ++script.calls;
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  const size_t took = std::min(size, static_cast<size_t>(result));
  script.taken.append(static_cast<const char*>(data), took);
  return static_cast<ssize_t>(took);
}

TEST(FdSink, NeverSpinsOnAWriteThatTakesNothingOrFails) {
  const struct {
    const char* what;
    std::vector<ssize_t> results;
    size_t wantCalls;
    const char* wantTaken;
  } cases[] = {
      {"takes nothing", {0}, 1, ""},
      {"takes part, then nothing", {3, 0}, 2, "lin"},
      {"fails", {-EIO}, 1, ""},
      {"takes part, then fails", {2, -EPIPE}, 2, "li"},
      {"interrupted, then goes on", {-EINTR, 2, -EINTR, 100}, 4, "line\n"},
  };
  for (const auto& c : cases) {
    script = WriteScript{};
    script.results = c.results;
    FdSink(STDOUT_FILENO, scriptedWrite).writeLine("line\n");
    EXPECT_EQ(script.calls, c.wantCalls) << c.what;
    EXPECT_EQ(script.taken, c.wantTaken) << c.what;
  }
}

}  // namespace
}  // namespace dorvane
