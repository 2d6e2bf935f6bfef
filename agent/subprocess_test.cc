#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_helpers.h"
#include "unique_fd.h"

// Every test here holds on Linux and on macOS, except two that read /proc
// for a complete view (every descriptor, every signal); they skip elsewhere,
// and portable tests check what the agent relies on.

namespace dorvane {
namespace {

using testing::hasProc;
using testing::kNeedsProc;
using testing::openDescriptors;

ProcessResult runShell(const std::string& script) { return runProcess("/bin/sh", {"-c", script}); }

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

// Puts `fd` in place of this process's descriptor `target` (0, 1 or 2)
// while it lives.
class ScopedStandardDescriptor {
 public:
  ScopedStandardDescriptor(int target, int fd) : target_(target), saved_(dup(target)) {
    replaced_ = dup2(fd, target_) == target_;
  }
  ~ScopedStandardDescriptor() {
    if (saved_ >= 0) {
      dup2(saved_, target_);
      close(saved_);
    } else {
      close(target_);
    }
  }
  bool replaced() const { return replaced_; }

 private:
  int target_;
  int saved_;
  bool replaced_ = false;
};

TEST(RunProcessTest, KeepsStandardOutputAndDropsStandardError) {
  // The caller's own standard error, a file here, must not get the child's.
  FILE* callersErrors = tmpfile();
  ASSERT_NE(callersErrors, nullptr);
  ProcessResult result;
  {
    ScopedStandardDescriptor errors(STDERR_FILENO, fileno(callersErrors));
    ASSERT_TRUE(errors.replaced());
    result = runShell("echo out; echo err >&2; echo more; exit 3");
  }
  EXPECT_EQ(result.output, "out\nmore\n");
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(ftell(callersErrors), 0L) << "the child wrote to the caller's standard error";
  fclose(callersErrors);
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

TEST(RunProcessTest, HugeErrorOutputDoesNotBlock) {
  ProcessResult result = runShell("printf first >&2; head -c 20000000 /dev/zero >&2; echo done");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "done\n");
}

TEST(RunProcessTest, DrainsBothHugeStreamsAtOnce) {
  ProcessResult result =
      runShell("head -c 20000000 /dev/zero >&2 & head -c 20000000 /dev/zero; wait $!");
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output.size(), 20000000u);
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

TEST(RunProcessTest, ChildWithNothingOnStandardInputEndsAtOnce) {
  // The caller's own standard input holds a line. A child that shared it
  // would print that line (or, were it a terminal, wait for one for good).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string callersInput = "the caller's input\n";
  ASSERT_EQ(write(fds[1], callersInput.data(), callersInput.size()), static_cast<ssize_t>(callersInput.size()));
  close(fds[1]);
  ProcessResult result;
  {
    ScopedStandardDescriptor input(STDIN_FILENO, fds[0]);
    close(fds[0]);
    ASSERT_TRUE(input.replaced());
    result = runProcess("/bin/cat", {});
  }
  // cat read an empty, open standard input (a closed one is an error).
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "");
}

// What the spawn promises on both systems (close-on-exec by default on
// macOS, closefrom on Linux): a descriptor the caller left open across exec
// still does not reach the child.
TEST(RunProcessTest, ChildCannotWriteToADescriptorOpenedWithoutCloseOnExec) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // neither end close-on-exec
  UniqueFd readEnd(fds[0]);
  // A shell's redirection takes a one-digit descriptor: the write end moves
  // to the highest free one from 9 down to 3.
  int writeEnd = -1;
  for (int fd = 9; fd > STDERR_FILENO && writeEnd < 0; --fd) {
    if (fcntl(fd, F_GETFD) == -1) writeEnd = fd;
  }
  ASSERT_GE(writeEnd, 0) << "descriptors 3 to 9 are all in use";
  ASSERT_EQ(dup2(fds[1], writeEnd), writeEnd);
  close(fds[1]);
  UniqueFd writeEndOwner(writeEnd);
  ASSERT_EQ(fcntl(writeEnd, F_GETFD) & FD_CLOEXEC, 0);

  // The shell's complaint about a bad descriptor comes on standard output.
  const std::string script = "{ echo leaked >&" + std::to_string(writeEnd) + "; } 2>&1";
  ProcessResult result = runShell(script);
  // The same script through the C library's system(), which hands the
  // descriptor on: it does write where it can.
  const int control = std::system(script.c_str());
  writeEndOwner.reset();

  std::string arrived;
  char buffer[64];
  for (ssize_t n; (n = read(readEnd.get(), buffer, sizeof buffer)) > 0;) arrived.append(buffer, n);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.succeeded()) << "the child wrote to descriptor " << writeEnd;
  EXPECT_NE(result.output, "");  // the shell's word for a bad descriptor
  EXPECT_EQ(control, 0);
  EXPECT_EQ(arrived, "leaked\n");  // once, from the control
}

// Linux alone lists every descriptor the child holds, the ones this
// process never heard of (a library's) included.
TEST(RunProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  if (!hasProc()) GTEST_SKIP() << kNeedsProc;
  // One descriptor of the agent's own kind (close-on-exec), and one that
  // whoever started the process left without it, as a launcher may.
  UniqueFd privateFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(privateFd.valid());
  UniqueFd leftOpen(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leftOpen.valid());
  ASSERT_EQ(fcntl(leftOpen.get(), F_GETFD) & FD_CLOEXEC, 0);
  // What the agent does at start-up about descriptors it inherited: nothing
  // where the spawn closes them itself (glibc 2.34 and later, macOS), so
  // there the spawn alone must keep this one from the child.
  keepInheritedDescriptorsFromChildren();
  // `ls` runs as the shell's child, so its own directory handle is not in
  // the shell's list.
  ProcessResult result = runShell("ls /proc/$$/fd");
  ASSERT_TRUE(result.succeeded());

  std::set<int> childFds;
  std::istringstream names(result.output);
  for (int fd; names >> fd;) childFds.insert(fd);
  // Nothing but 0, 1 and 2: neither ours, nor the one left open, nor any
  // this test process itself inherited from whoever ran it.
  EXPECT_EQ(childFds, (std::set<int>{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})) << result.output;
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
        // Standard error must be open in the child, and apart from output.
        ProcessResult result = runProcess("/bin/sh", {"-c", "echo out; echo err >&2 && echo err-written; cat"});
        _exit(result.succeeded() && result.output == "out\nerr-written\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A signal mask, put back when the test ends.
class ScopedBlocked {
 public:
  explicit ScopedBlocked(int signal) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~ScopedBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

TEST(RunProcessTest, SignalsTheCallerIgnoresOrBlocksEndTheChild) {
  ScopedDisposition ignorePipe(SIGPIPE, SIG_IGN);  // as the agent does
  ScopedDisposition ignoreHangUp(SIGHUP, SIG_IGN);
  ScopedBlocked blockUser1(SIGUSR1);
  for (const char* name : {"PIPE", "HUP", "USR1"}) {
    // Ignored or blocked in the child, the signal would let it go on.
    ProcessResult result = runShell(std::string("kill -") + name + " $$; echo survived");
    EXPECT_TRUE(result.started) << name;
    EXPECT_FALSE(result.exited) << name;
    EXPECT_EQ(result.output, "") << name;
  }
}

// Linux alone shows the whole of the child's signal state.
TEST(RunProcessTest, ChildHasDefaultSignalStateWhateverTheCallerIgnores) {
  if (!hasProc()) GTEST_SKIP() << kNeedsProc;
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
  // `yes` writes until its reader quits, and then SIGPIPE ends it (the
  // shell reports 128 + the signal's number). Had it inherited the ignored
  // disposition it would meet a write error instead: GNU yes complains,
  // BSD yes ends with a status of its own.
  // The status comes out on descriptor 3, the runner's standard output too.
  // It may come before or after what head printed: head can close its
  // input, and so end yes, before its own output is flushed.
  ProcessResult result = runShell("{ { yes; echo \"yes ended with $?\" >&3; } | head -n 1; } 3>&1");
  EXPECT_TRUE(result.succeeded());
  const std::string printed = "y\n";
  const std::string status = "yes ended with " + std::to_string(128 + SIGPIPE) + "\n";
  EXPECT_TRUE(result.output == printed + status || result.output == status + printed) << result.output;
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
