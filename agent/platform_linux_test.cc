// What only Linux shows of its platform file: the timer behind the wait
// between cycles, as /proc describes it while the wait runs; the random
// source refused.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env.h"
#include "platform.h"
#include "random_draws.h"
#include "seccomp_refusal.h"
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

// Refused, missing or not ready, the kernel's source fails softly: each
// draw then comes from the seeded stream, the seed from the process's own
// parts, and nothing ends the process, /dev/urandom gone too (a
// locked-down container; where glibc's own arc4random aborts). A signal
// at every try is given up on, not waited out. Each case runs in a child
// that exits 0 when all went as it should, 2-6 at the step that did not.
TEST(PlatformLinuxTest, ARefusedRandomSourceFailsSoftly) {
  const struct {
    const char* what;
    int refusal;
  } cases[] = {
      {"a kernel without it, or a filter", ENOSYS}, {"a filter", EPERM}, {"not ready at boot", EAGAIN},
      {"a signal at every try", EINTR},
  };
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A private /dev with nothing in it, where this process may mount.
      const bool privateDev = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
      if (privateDev && ::access("/dev/urandom", F_OK) == 0) ::_exit(2);
      if (!testing::refuseSystemCall(SYS_getrandom, c.refusal)) ::_exit(3);
      if (freshRandomBelow(60)) ::_exit(4);
      PosixEnv env;
      RandomDraws draws(env, processSeed(env));
      for (int i = 0; i < 100; ++i) {
        const int64_t settle = draws.between(1000, 3000);
        if (settle < 1000 || settle > 3000) ::_exit(5);
      }
      ::_exit(privateDev ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 6) GTEST_SKIP() << "cannot mount a private /dev here (root needed)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
  }
}

}  // namespace
}  // namespace dorvane
