#include "subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// These tests run on Linux only and look at descriptors and signal state
// through /proc.

namespace dorvane {
namespace {

ProcessResult runShell(const std::string& script) { return runProcess("/bin/sh", {"-c", script}); }

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// A process-wide signal disposition, put back when the test ends.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &saved_);
  }
  ~ScopedDisposition() { sigaction(signal_, &saved_, nullptr); }

 private:
  int signal_;
  struct sigaction saved_ {};
};

// The hexadecimal mask on the line of /proc/<pid>/status that starts with
// `field` ("SigIgn:", "SigBlk:") in `status`.
unsigned long long statusMask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in:\n" << status;
  return ~0ULL;
}

unsigned long long bit(int signal) { return 1ULL << (signal - 1); }

TEST(RunProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    bool exited;
    int exitStatus;
    bool succeeded;
  };
  const Case cases[] = {
      {"exit 0", true, 0, true},
      {"exit 1", true, 1, false},
      {"exit 255", true, 255, false},
      {"kill -KILL $$", false, -1, false},
      {"kill -TERM $$", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult result = runShell(c.script);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exited, c.exited);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.succeeded(), c.succeeded);
  }
}

TEST(RunProcessTest, CollectsBothStreamsSeparately) {
  ProcessResult result = runShell("echo out; echo err >&2; echo more; exit 3");
  EXPECT_EQ(result.output, "out\nmore\n");
  EXPECT_EQ(result.errorOutput, "err\n");
  EXPECT_EQ(result.exitStatus, 3);
}

TEST(RunProcessTest, PassesArgumentsVerbatim) {
  ProcessResult result =
      runProcess("/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", "", "c'd", "$HOME", "*"});
  EXPECT_EQ(result.output, "[zero][a b][][c'd][$HOME][*]");
}

TEST(RunProcessTest, ProgramIsArgumentZero) {
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "printf %s \"$0\""}).output, "/bin/sh");
}

TEST(RunProcessTest, ChildInheritsEnvironment) {
  ASSERT_EQ(setenv("DORVANE_RUNNER_TEST", "inherited value", 1), 0);
  EXPECT_EQ(runShell("printf %s \"$DORVANE_RUNNER_TEST\"").output, "inherited value");
  unsetenv("DORVANE_RUNNER_TEST");
}

TEST(RunProcessTest, CollectsHugeOutputWhole) {
  ProcessResult result = runShell("head -c 20000000 /dev/zero; echo end");
  ASSERT_TRUE(result.succeeded());
  ASSERT_EQ(result.output.size(), 20000004u);
  EXPECT_TRUE(std::all_of(result.output.begin(), result.output.end() - 4, [](char c) { return c == '\0'; }));
  EXPECT_EQ(result.output.substr(20000000), "end\n");
}

TEST(RunProcessTest, HugeErrorOutputDoesNotBlockAndIsCapped) {
  ProcessResult result = runShell("printf first >&2; head -c 20000000 /dev/zero >&2; echo done");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "done\n");
  ASSERT_EQ(result.errorOutput.size(), ProcessResult::kErrorOutputLimit);
  EXPECT_EQ(result.errorOutput.substr(0, 5), "first");
}

TEST(RunProcessTest, DrainsBothHugeStreamsAtOnce) {
  ProcessResult result =
      runShell("head -c 20000000 /dev/zero >&2 & head -c 20000000 /dev/zero; wait $!");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output.size(), 20000000u);
  EXPECT_EQ(result.errorOutput.size(), ProcessResult::kErrorOutputLimit);
}

TEST(RunProcessTest, MissingProgramDoesNotStartAndLeaksNothing) {
  std::set<int> before = openDescriptors();
  ProcessResult result = runProcess("/nonexistent/dorvane-test-program", {});
  EXPECT_FALSE(result.succeeded());
  // Some posix_spawn implementations (or valgrind's) fork first and report
  // the failed exec as exit status 127 instead.
  if (result.started) {
    EXPECT_EQ(result.exitStatus, 127);
  }
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(openDescriptors(), before);
}

TEST(RunProcessTest, ProgramThatCannotBeExecutedFails) {
  // A directory exists but cannot be run.
  EXPECT_FALSE(runProcess("/tmp", {}).succeeded());
}

TEST(RunProcessTest, StandardInputIsTheNullDevice) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult result = runProcess("/bin/cat", {});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_EQ(runProcess("/bin/readlink", {"/proc/self/fd/0"}).output, "/dev/null\n");
}

TEST(RunProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  int privateFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(privateFd, 0);
  // `ls` runs as the shell's child, so its own directory handle is not in
  // the shell's list.
  ProcessResult result = runShell("ls /proc/$$/fd");
  close(privateFd);
  ASSERT_TRUE(result.succeeded()) << result.errorOutput;

  std::set<int> childFds;
  std::istringstream names(result.output);
  for (int fd; names >> fd;) childFds.insert(fd);
  EXPECT_TRUE(childFds.count(0) && childFds.count(1) && childFds.count(2)) << result.output;
  EXPECT_EQ(childFds.count(privateFd), 0u);
  // Anything else must be a descriptor this test process holds open without
  // close-on-exec (inherited from whoever started it), never one of ours.
  for (int fd : childFds) {
    if (fd <= STDERR_FILENO) continue;
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && !(flags & FD_CLOEXEC)) << "descriptor " << fd << " leaked into the child";
  }
}

TEST(RunProcessTest, LeavesNoDescriptorsBehindInTheCaller) {
  std::set<int> before = openDescriptors();
  runShell("echo out; echo err >&2");
  runShell("kill -KILL $$");
  EXPECT_EQ(openDescriptors(), before);
}

TEST(RunProcessTest, WorksWhenTheCallersStandardDescriptorsAreClosed) {
  // A daemon may start with 0, 1 and 2 closed; the pipes then land there.
  EXPECT_EXIT(
      {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        ProcessResult result = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; cat"});
        _exit(result.succeeded() && result.output == "out\n" && result.errorOutput == "err\n" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RunProcessTest, ChildHasDefaultSignalStateWhateverTheCallerIgnores) {
  ScopedDisposition ignorePipe(SIGPIPE, SIG_IGN);
  ScopedDisposition ignoreHangUp(SIGHUP, SIG_IGN);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);

  ProcessResult result = runProcess("/bin/cat", {"/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(statusMask(result.output, "SigIgn:") & (bit(SIGPIPE) | bit(SIGHUP)), 0u);
  EXPECT_EQ(statusMask(result.output, "SigBlk:"), 0u);
}

TEST(RunProcessTest, PipelineEndsQuietlyWhenTheCallerIgnoresSigpipe) {
  ScopedDisposition ignorePipe(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, `yes` would see a write error and complain.
  ProcessResult result = runShell("yes | head -n 1");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "y\n");
  EXPECT_EQ(result.errorOutput, "");
}

TEST(RunProcessTest, LeavesNoZombies) {
  runShell("exit 0");
  runShell("exit 7");
  runShell("kill -KILL $$");
  runShell("head -c 1000000 /dev/zero >&2");
  runProcess("/nonexistent/dorvane-test-program", {});
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace dorvane
