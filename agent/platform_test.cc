#include "platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"

// What every platform file must keep, checked through the calls themselves
// so that a new platform file is held to the same contract. (How the spawn
// flags and file actions keep descriptors from a child is shown in
// subprocess_test.cc.)

namespace dorvane {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(PlatformTest, PipeEndsAreCloseOnExec) {
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(openCloseOnExecPipe(&readEnd, &writeEnd));
  ASSERT_TRUE(readEnd.valid() && writeEnd.valid());
  EXPECT_TRUE(closeOnExec(readEnd.get()));
  EXPECT_TRUE(closeOnExec(writeEnd.get()));
  ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(readEnd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(PlatformTest, StreamSocketsAreCloseOnExecAndNonBlocking) {
  for (int family : {AF_INET, AF_INET6}) {
    std::string error;
    UniqueFd socket = openStreamSocket(family, &error);
    if (!socket && family == AF_INET6 && error.find("socket: ") == 0) continue;  // no IPv6 here
    ASSERT_TRUE(socket.valid()) << family << ": " << error;
    EXPECT_TRUE(closeOnExec(socket.get())) << family;
    EXPECT_TRUE(nonBlocking(socket.get())) << family;
    EXPECT_EQ(error, "");
  }
}

TEST(PlatformTest, SocketsOfOtherTypesAreOfThatTypeCloseOnExecAndNonBlocking) {
  std::string error;
  UniqueFd socket = openSocket(AF_INET, SOCK_DGRAM, 0, &error);
  ASSERT_TRUE(socket.valid()) << error;
  int type = 0;
  socklen_t size = sizeof type;
  ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &size), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_TRUE(closeOnExec(socket.get()));
  EXPECT_TRUE(nonBlocking(socket.get()));
}

TEST(PlatformTest, SocketThatCannotBeOpenedNamesTheCall) {
  std::string error;
  EXPECT_FALSE(openStreamSocket(-1, &error).valid());
  EXPECT_EQ(error.rfind("socket: ", 0), 0u) << error;
}

TEST(PlatformTest, SendingToAPeerThatHasGoneFailsWithoutSigpipe) {
  // SIGPIPE at its default action would end this test program.
  struct sigaction defaulted {}, saved {};
  defaulted.sa_handler = SIG_DFL;
  sigemptyset(&defaulted.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &defaulted, &saved), 0);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd mine(fds[0]);
  ::close(fds[1]);
  keepSigpipeFromSocket(mine.get());
  errno = 0;
  EXPECT_EQ(sendWithoutSigpipe(mine.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

// The wait between cycles ends at its deadline on the continuous clock (not
// before), or at once when the watched descriptor turns readable; both
// still hold when the process is out of descriptors and no timer can be
// made. One call blocks until one of the two: a call that came back early
// would have the agent spin.
TEST(PlatformTest, ContinuousWaitEndsAtTheDeadlineOrWhenTheDescriptorTurnsReadable) {
  using namespace std::chrono_literals;
  for (bool outOfDescriptors : {false, true}) {
    const char* what = outOfDescriptors ? "out of descriptors" : "with a timer";
    UniqueFd readEnd, writeEnd;
    ASSERT_TRUE(openCloseOnExecPipe(&readEnd, &writeEnd));
    std::optional<testing::OutOfDescriptors> exhausted;
    if (outOfDescriptors) {
      exhausted.emplace();
      ASSERT_TRUE(exhausted->inForce());
      ASSERT_EQ(::dup(0), -1);
    }
    for (int watched : {-1, readEnd.get()}) {
      const auto deadline = continuousClockNow() + 300ms;
      EXPECT_FALSE(waitForDeadlineOrReadable(deadline, watched)) << what << ", watching " << watched;
      const auto late = continuousClockNow() - deadline;
      EXPECT_GE(late.count(), 0) << what << ", watching " << watched << ": ended " << -late.count() << " ns early";
      EXPECT_LT(late, 2s) << what << ", watching " << watched;
    }
    std::thread writer([&] {
      std::this_thread::sleep_for(100ms);
      (void)!::write(writeEnd.get(), "x", 1);
    });
    const auto started = continuousClockNow();
    EXPECT_TRUE(waitForDeadlineOrReadable(started + 60s, readEnd.get())) << what;
    EXPECT_LT(continuousClockNow() - started, 30s) << what;
    writer.join();
    EXPECT_TRUE(waitForDeadlineOrReadable(continuousClockNow() + 60s, readEnd.get())) << what << ": still readable";
  }
}

// A wait whose deadline has come, or is just the caller's own reading of
// the clock (no time left at all), ends at once, watching a descriptor or
// not: a timer armed with nothing left would never fire (a zero timerfd
// is a disarmed one), and the wait would last for ever. Each wait runs in
// a child, so that one that hangs fails here instead of holding the suite.
TEST(PlatformTest, AWaitWithNoTimeLeftEndsAtOnce) {
  using namespace std::chrono_literals;
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(openCloseOnExecPipe(&readEnd, &writeEnd));
  const std::chrono::nanoseconds pasts[] = {0ns, 1ns, 1ms, 1h};
  for (std::chrono::nanoseconds past : pasts) {
    for (int watched : {-1, readEnd.get()}) {
      const pid_t child = ::fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        const bool readable = waitForDeadlineOrReadable(continuousClockNow() - past, watched);
        ::_exit(readable ? 1 : 0);
      }
      int status = 0;
      const auto started = std::chrono::steady_clock::now();
      while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - started > 5s) {
          ::kill(child, SIGKILL);
          ::waitpid(child, &status, 0);
          ADD_FAILURE() << past.count() << " ns past, watching " << watched << ": still waiting after 5 s";
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << past.count() << " ns past, watching " << watched;
    }
  }
}

TEST(PlatformTest, ContinuousClockMovesOn) {
  const auto first = continuousClockNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(continuousClockNow() - first, std::chrono::milliseconds(20));
}

// The system's source gives every number below the bound, evenly: each of
// 60 about 100 times in 6,000 draws; the bound's ends are reached and never
// passed.
TEST(PlatformTest, TheSystemsRandomSourceDrawsEvenlyBelowTheBound) {
  std::vector<int> seen(60);
  const int draws = 6000;
  for (int i = 0; i < draws; ++i) {
    const std::optional<uint32_t> value = freshRandomBelow(60);
    ASSERT_TRUE(value);
    ASSERT_LT(*value, 60u);
    ++seen[*value];
  }
  for (size_t value = 0; value < seen.size(); ++value) EXPECT_NEAR(seen[value], 100, 60) << value;  // 6 sd
  for (uint32_t bound : {1u, 2u, 3u, 0x8000'0001u, UINT32_MAX}) {
    for (int i = 0; i < 64; ++i) {
      const std::optional<uint32_t> value = freshRandomBelow(bound);
      ASSERT_TRUE(value);
      ASSERT_LT(*value, bound);
    }
  }
}

}  // namespace
}  // namespace dorvane
