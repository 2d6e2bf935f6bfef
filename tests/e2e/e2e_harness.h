// What the end-to-end tests need around the real agent: private
// namespaces, a scripted login history and a handle on the running agent.
// The servers on loopback are the ones every test shares
// (loopback_servers.h). Linux only, and root only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_servers.h"
#include "test_helpers.h"

namespace e2e {

using namespace std::chrono_literals;

// How long a test waits for work that takes a second or so on a quiet
// machine (the agent's start, a cycle, a report, a line in the log) before
// it calls it missing: room for a machine ten times slower or more, shared
// with other builds. Waiting for an event that comes costs nothing more.
// Where how soon something comes is what a test proves, the test measures
// that on the agent's own clock or in the waits it asked for, not here.
inline constexpr std::chrono::seconds kBusyMachineWait{60};

// One console login line of `last`, still logged in, for `user`.
std::string consoleLogin(const std::string& user);

// alice at the console, and the report line the server gets for her.
inline const std::string kAliceHistory = consoleLogin("alice");
inline constexpr char kAliceReport[] = "/DRV 6384e2b2184bcbf58eccf10ca7a6563c alice mac\n";

// Moves this process into private mount and network namespaces with the
// loopback interface up. Returns an empty string on success, else why the
// end-to-end tests cannot run here.
std::string enterPrivateNamespaces();

// A scratch folder with a scripted /usr/bin/last and an /etc/hosts that
// maps the built-in server name to 127.0.0.1, both bind-mounted in place.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();

  // What the next runs of `last` print, and the status they end with.
  void setLoginHistory(const std::string& text, int exitStatus = 0);
  // `last` prints `text`, then kills the shell running the pipeline.
  void setLoginHistoryKillingTheShell(const std::string& text);

  // While held, `last` waits before printing anything.
  void holdLoginHistory();
  void releaseLoginHistory();
  // How many times `last` has been run so far.
  int loginHistoryRuns() const;
  // How many of those runs found it held, and wait (or waited) there: a
  // run counted here has printed nothing yet.
  int loginHistoryRunsHeld() const;
  // `last` writes this many bytes to standard error before its output.
  void setLoginHistoryNoise(size_t standardErrorBytes);
  // From now on `last` records the descriptors it holds (as `ls -l` lists
  // them, one per line) for loginHistoryDescriptors.
  void recordLoginHistoryDescriptors();
  std::string loginHistoryDescriptors() const;

  // What /etc/hosts says from now on.
  void setHosts(const std::string& text);

  // Bind-mounts `source` over `target` (undone at the latest by the
  // destructor); `unmount` undoes it earlier.
  void mountOver(const std::string& source, const std::string& target);
  // Mounts a fresh tmpfs with `options` (e.g. "size=64k") on `target`.
  void mountTmpfs(const std::string& target, const std::string& options);
  void unmount(const std::string& target);

  // Where the waits a sped-up agent asks for are written down.
  std::string waitRecord() const { return dir_ + "/waits"; }

  // Copies the agent binary to <dir>/<subdir>/dorvane; returns that path.
  std::string installAgent(const std::string& subdir);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> mounts_;
};

struct AgentOptions {
  std::string program;                 // path to exec; a bare name is looked up in `path`
  std::vector<std::string> argv;       // argv[0] included
  std::string workingDirectory = {};   // empty: the sandbox folder
  std::string path = {};               // PATH for the agent; empty: unchanged
  bool removeWorkingDirectory = false; // rmdir the working directory before exec
  std::vector<std::string> environment = {};  // NAME=value entries added for the agent
  // Runs in the child just before exec, after the standard descriptors are
  // set up: what a careless launcher leaves behind (ignored or blocked
  // signals, limits, closed or extra descriptors). Async-signal-safe calls only.
  std::function<void()> launcher = {};
};

// The agent running as a child of the test, killed and reaped at the end.
class AgentProcess {
 public:
  AgentProcess(const Sandbox& sandbox, AgentOptions options);
  ~AgentProcess();

  std::string standardOutput() const;
  std::string standardError() const;
  bool running();
  // Waits for the process to end; its exit status, or -1 on time-out or
  // when it did not exit normally.
  int waitForExit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }
  // How it ended ("exit status 1", "signal 9"), once running() has seen it end.
  std::string howItEnded() const;

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_;
  std::string errPath_;
};

// libfaketime's preload library, or empty text when it is not installed.
std::string fakeTimeLibrary();
// Environment entries that have a program write down, in the file
// `record`, every wait it asks for (wait_recorder.cc).
//
// The recorder is preloaded from a copy beside `record` (made there at the
// first call), not from the build tree: an agent run as another user could
// not read a build in a clone only its owner may enter (a clone under
// /root, or in a folder from mktemp -d), and the loader then drops the
// preload with a line on standard error and runs the program on. Under a
// speed-up the agent's continuous clock would then keep real time, and
// every wait would last its real length.
// REQUIRES: the folder of `record` is one every user may enter and read.
std::vector<std::string> recordedWaits(const std::string& record);
// The same, and the program's wall clock, its continuous clock and its
// waits run `speed` times faster than real time, starting from the present
// moment. Its monotonic clock, which the report's budget runs on, keeps
// real time: at 30x a 2 s budget would be 67 ms, too short for a busy
// machine to connect in. It also keeps a sanitized agent from waiting for
// itself before main (sanitizerAllocatorsWithoutClock).
std::vector<std::string> acceleratedTime(int speed, const std::string& record);

// Environment entries, the inherited sanitizer options and one more, that a
// sanitized program needs to start under libfaketime whatever its path.
// The sanitizers' allocators (AddressSanitizer's, ThreadSanitizer's,
// LeakSanitizer's) read the monotonic clock while they hold a size class's
// lock, the first time they set that class up, to date when its memory
// may first go back to the system. Under libfaketime that clock is
// libfaketime's, which starts itself up on its first calls and looks up
// symbols there; a look-up that fails (__ftime, on this glibc) formats its
// error in memory from malloc. When that error's size class is the one
// being set up, malloc waits for the lock its own caller holds, for ever.
// Whether the class is set up before depends on the sanitizer's own
// start-up, whose first failed look-up's error names the program as
// started (argv[0]): so on the length of its path. Told never to hand freed memory back on a
// timer (allocator_release_to_os_interval_ms=-1), the allocators read no
// clock at all; a test run is too short to need that memory back.
std::vector<std::string> sanitizerAllocatorsWithoutClock();

// What process `pid` asked for, in order, from a record made as above:
// sleeps of at least `atLeast` (a lock retry sleeps a millisecond), timers
// (the agent's wait between cycles arms one for its whole length; only
// news of its addresses brings more, each for what is left) and poll
// time-outs.
std::vector<std::chrono::nanoseconds> requestedSleeps(const std::string& record, pid_t pid,
                                                      std::chrono::nanoseconds atLeast = 1s);
std::vector<std::chrono::nanoseconds> requestedTimers(const std::string& record, pid_t pid);
std::vector<int> requestedPollTimeouts(const std::string& record, pid_t pid);

// How far apart, in the log's accelerated stamps, two events may be beyond
// the waits between them: whatever the probe, the report and a busy
// machine's scheduling add, allowed in real time (a few seconds) and
// stretched by the speed-up, plus a second for the stamps' resolution.
// Waits themselves are held exactly from what the agent asked for, and a
// gap is never shorter than its wait; only this upper bound needs room.
inline constexpr int kBusyMachineRealSeconds = 3;
inline long long busyMachineAllowance(int speed) { return static_cast<long long>(speed) * kBusyMachineRealSeconds + 1; }

// What the test saw of a running agent, for a failure message: how long it
// has run, its state, threads and limits as /proc tells them, what it
// printed to standard error (the loader's complaints included) and the
// last lines of `log`, so that one failure is enough to read.
std::string agentReport(AgentProcess& agent, const std::string& log);

// What a process holds at one moment, read from /proc.
struct ProcessSample {
  int descriptors = -1;
  int threads = -1;
  long rssKiB = -1;
  bool holdsWaitTimer = false;  // a timer descriptor open: the agent is inside a wait between cycles
  std::vector<pid_t> zombieChildren;  // children that ended and were not reaped
};
ProcessSample sampleProcess(pid_t pid);
// Children of `pid` that stay zombies across two looks 50 ms apart: a child
// caught between its exit and its parent's wait is not counted.
std::vector<pid_t> lastingZombieChildren(pid_t pid);

// The local time stamp a log line begins with, in seconds (differences
// between stamps are what count); -1 when the line has none.
long long logStampSeconds(const std::string& line);

// Empty when `text` holds only whole, stamped lines; else what is wrong.
std::string wholeLinesProblem(const std::string& text);

// A user id that no process here runs as and no account has, drawn at
// random from far above the ids systems and user namespaces hand out: for a
// test that limits what one user may start (RLIMIT_NPROC counts every
// process and thread of the user, on the whole machine), so that nothing
// else running here (another test, another copy of the suite) is counted
// with it.
uid_t unusedUserId();

// --- The network the agent sees ---------------------------------------------

// Runs `ip <arguments>` (iproute2) in this process's network namespace,
// which the agent shares; true when it succeeded.
bool ip(const std::string& arguments);

// One ip(8) kept running for many changes in quick succession, each
// carried out as soon as it is handed over (a new ip per change takes tens
// of milliseconds on a busy machine).
class IpBatch {
 public:
  IpBatch();
  ~IpBatch();
  IpBatch(const IpBatch&) = delete;
  IpBatch& operator=(const IpBatch&) = delete;
  // Hands over one command line (as after "ip "); false when ip is gone.
  bool run(const std::string& arguments);
  // Waits for ip to carry out everything; true when all of it succeeded.
  bool finish();

 private:
  FILE* pipe_ = nullptr;
};

// A veth pair, v0 and v1, both up, made afresh (no addresses but the
// kernel's link-local ones); empty text, or why it cannot be made. This
// kernel has no dummy interfaces; veth pairs are what a test can add.
std::string makeVethPair();

// Whether process `pid` watches the machine's addresses: it holds a
// netlink socket joined to a group (/proc/net/netlink, read in this
// process's network namespace, which the agent shares).
bool watchesAddresses(pid_t pid);

// A launcher (AgentOptions::launcher) that has the system refuse the
// program every netlink socket (EAFNOSUPPORT), as a sandbox may: a
// seccomp filter, installed just before exec. Async-signal-safe.
void refuseNetlinkSockets();

// A launcher that takes away the system's random source, as a locked-down
// container may: the program sees a /dev of its own that holds only
// /dev/null (no /dev/urandom), and every getrandom fails with ENOSYS.
// Async-signal-safe.
void withoutRandomSource();

using dorvane::testing::commandOutput;
using dorvane::testing::eventually;
using dorvane::testing::kReportPort;
using dorvane::testing::MuteNameServer;
using dorvane::testing::readFile;
using dorvane::testing::ReportServer;
using dorvane::testing::SilentServer;
bool pathExists(const std::string& path);

// The lines of `text` (without their line feeds) that contain `needle`.
std::vector<std::string> linesContaining(const std::string& text, const std::string& needle);

}  // namespace e2e
