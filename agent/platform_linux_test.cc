// What only Linux shows of its platform file: the timer behind the wait
// between cycles, as /proc describes it while the wait runs.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_helpers.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;

// What /proc/self/fdinfo says of each timer descriptor this process holds.
std::vector<std::string> timerDescriptions() {
  std::vector<std::string> timers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[timerfd]") continue;
    timers.push_back(testing::readFile("/proc/self/fdinfo/" + entry.path().filename().string()));
  }
  return timers;
}

// The timer counts suspend (CLOCK_BOOTTIME, clock id 7), runs for the
// time left (at most the wait's 60 s), is born close-on-exec (02000000
// among the file flags), and is gone once the wait is over.
TEST(PlatformLinuxTest, TheWaitsTimerRunsOnTheClockThatCountsSuspend) {
  if (!testing::hasProc()) GTEST_SKIP() << testing::kNeedsProc;
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(openCloseOnExecPipe(&readEnd, &writeEnd));
  ASSERT_TRUE(timerDescriptions().empty());
  bool readable = false;
  std::thread waiter([&] { readable = waitForDeadlineOrReadable(continuousClockNow() + 60s, readEnd.get()); });
  std::vector<std::string> timers;
  testing::eventually([&] { return !(timers = timerDescriptions()).empty(); }, 10s);
  (void)!::write(writeEnd.get(), "x", 1);
  waiter.join();

  ASSERT_EQ(timers.size(), 1u);
  const std::string& timer = timers[0];
  EXPECT_NE(timer.find("\nclockid: 7\n"), std::string::npos) << timer;
  const size_t value = timer.find("\nit_value: (");
  ASSERT_NE(value, std::string::npos) << timer;
  const long seconds = std::stol(timer.substr(value + 12));
  EXPECT_GE(seconds, 50) << timer;
  EXPECT_LT(seconds, 60) << timer;
  const size_t flags = timer.find("flags:\t");
  ASSERT_NE(flags, std::string::npos) << timer;
  EXPECT_NE(std::stol(timer.substr(flags + 7), nullptr, 8) & O_CLOEXEC, 0) << timer;
  EXPECT_TRUE(readable);
  EXPECT_TRUE(timerDescriptions().empty());
}

}  // namespace
}  // namespace dorvane
