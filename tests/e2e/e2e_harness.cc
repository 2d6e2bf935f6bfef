/*
 * Sets up the surroundings for end-to-end tests and watches the agent from outside.
 * enterPrivateNamespaces has to succeed before a Sandbox is built, because the Sandbox bind-mounts
 * its own files over system paths. Tests steer the scripted `last` through small control files in
 * the scratch folder, which the script reads on each run, and learn what it did from the files it
 * leaves there. AgentProcess forks the program with its output going to files in that folder. The
 * other functions read /proc, log text and a record of waits, or change the network and the system
 * calls the child sees.
 */
#include "e2e_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <set>
#include <stdexcept>
#include <utility>

#include "built_in_values.h"
#include "seccomp_refusal.h"
#include "unique_fd.h"

namespace e2e {
namespace fs = std::filesystem;

namespace {

// The mode is set after the write, so the umask has no say in it; the default is 0600.
void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  dorvane::testing::writeFile(path, text);
  fs::permissions(path, perms);
}

// The mount follows the source's inode, not its name: rewriting the source in place shows through
// the target, while renaming a new file over the source would not.
void bindMount(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("bind mount of " + target + " failed: " + std::strerror(errno));
  }
}

}  // namespace

std::string consoleLogin(const std::string& user) {
  return user + "     console                   Mon Dec 14 09:12   still logged in\n";
}

// The verdict is worked out once per process; later calls return the stored text and do not
// unshare again. unshare moves only the calling thread, so call this before starting threads that
// must share the namespaces.
std::string enterPrivateNamespaces() {
  static std::string verdict = [] () -> std::string {
    if (::geteuid() != 0) return "end-to-end tests need root for private namespaces";
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      return std::string("cannot make private namespaces (unshare: ") + std::strerror(errno) + ")";
    }
    // A new mount namespace keeps the propagation type of the mounts it copies. Where they are
    // shared, the bind mounts made later would spread to the rest of the machine; MS_REC covers
    // the mounts below the root as well.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    dorvane::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd.valid() && ::ioctl(fd.get(), SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
    if (!up) return "cannot bring up loopback in the private network namespace";
    // A bind mount needs an existing target, so the real program has to be installed even though
    // it is never run from here.
    if (!fs::exists("/usr/bin/last")) return "no /usr/bin/last to stand in for";
    return "";
  }();
  return verdict;
}

Sandbox::Sandbox() {
  // mkdtemp writes the chosen name over the X's, which is why this is a writable array and not a
  // string literal.
  char pattern[] = "/tmp/dorvane-e2e-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // mkdtemp makes the folder 0700; 0755 lets an agent running as another user enter it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The script reads both `history` and `status` on every run, so they have to exist before the
  // first one.
  setLoginHistory("");
  // The order inside the script matters. A run is counted in `runs` first, then waits while `hold`
  // exists, then writes noise, lists its descriptors and prints the history, and reads `status`
  // last. The cd lets the control files be named relative to the sandbox whatever directory the
  // caller was in. With the status `kill-shell` it kills its parent only after the history has
  // been printed.
  writeFile(dir_ + "/last",
            "#!/bin/sh\ncd '" + dir_ + "' || exit 99\necho ran >> runs\n"
            "if [ -e hold ]; then echo held >> held; while [ -e hold ]; do sleep 0.05; done; fi\n"
            "[ -f noise ] && cat noise >&2\n"
            "[ -f list-descriptors ] && ls -l /proc/$$/fd > descriptors\ncat history\nstatus=$(cat status)\n"
            "if [ \"$status\" = kill-shell ]; then kill -KILL $PPID; sleep 1; fi\nexit \"$status\"\n",
            fs::perms::owner_all);
  writeFile(dir_ + "/hosts",
            "127.0.0.1 localhost\n127.0.0.1 " + dorvane::testing::expectedServerHost() + "\n");
  bindMount(dir_ + "/last", "/usr/bin/last");
  mounts_.push_back("/usr/bin/last");
  bindMount(dir_ + "/hosts", "/etc/hosts");
  mounts_.push_back("/etc/hosts");
}

Sandbox::~Sandbox() {
  // Undone newest first, so that a mount lying on top of another comes off before it. MNT_DETACH
  // works even while a process still uses the mount.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  std::error_code ignored;
  // Comes after the unmounting, since a mount point inside the folder could not be deleted. The
  // error code keeps the destructor from throwing.
  fs::remove_all(dir_, ignored);
}

void Sandbox::setLoginHistory(const std::string& text, int exitStatus) {
  writeFile(dir_ + "/history", text);
  writeFile(dir_ + "/status", std::to_string(exitStatus) + "\n");
}

void Sandbox::setLoginHistoryKillingTheShell(const std::string& text) {
  writeFile(dir_ + "/history", text);
  writeFile(dir_ + "/status", "kill-shell\n");
}

// The script reads the history only after the hold ends, so text set in the meantime is what a
// held run prints.
void Sandbox::holdLoginHistory() { writeFile(dir_ + "/hold", ""); }

// A waiting run looks for the file every 50 ms, so it goes on shortly after this returns, not at
// once.
void Sandbox::releaseLoginHistory() { ::unlink((dir_ + "/hold").c_str()); }

void Sandbox::setLoginHistoryNoise(size_t standardErrorBytes) {
  writeFile(dir_ + "/noise", std::string(standardErrorBytes, 'e'));
}

void Sandbox::recordLoginHistoryDescriptors() { writeFile(dir_ + "/list-descriptors", ""); }

std::string Sandbox::loginHistoryDescriptors() const { return readFile(dir_ + "/descriptors"); }

void Sandbox::setHosts(const std::string& text) { writeFile(dir_ + "/hosts", text); }

void Sandbox::mountOver(const std::string& source, const std::string& target) {
  bindMount(source, target);
  mounts_.push_back(target);
}

// Recorded only once the mount has succeeded, so the destructor never detaches something this
// sandbox did not mount.
void Sandbox::mountTmpfs(const std::string& target, const std::string& options) {
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error("tmpfs mount on " + target + " failed: " + std::strerror(errno));
  }
  mounts_.push_back(target);
}

void Sandbox::unmount(const std::string& target) {
  // Searched from the back: when a target was mounted over twice, the upper mount is the one that
  // comes off. A target not in the list is ignored.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (*it != target) continue;
    ::umount2(target.c_str(), MNT_DETACH);
    // A reverse iterator's base() is one past its element. With three mounts and `it` on the last,
    // it.base() is index 3 and std::next(it).base() is index 2, the entry to erase.
    mounts_.erase(std::next(it).base());
    return;
  }
}

int Sandbox::loginHistoryRuns() const { return static_cast<int>(linesContaining(readFile(dir_ + "/runs"), "ran").size()); }

int Sandbox::loginHistoryRunsHeld() const {
  return static_cast<int>(linesContaining(readFile(dir_ + "/held"), "held").size());
}

std::string Sandbox::installAgent(const std::string& subdir) {
  fs::path folder = fs::path(dir_) / subdir;
  fs::create_directories(folder);
  fs::path target = folder / "dorvane";
  fs::copy_file(DORVANE_AGENT_BINARY, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  return target.string();
}

AgentProcess::AgentProcess(const Sandbox& sandbox, AgentOptions options) {
  // Numbers the output files across the whole test process, so agents sharing a sandbox do not
  // overwrite each other's: agent1.out, agent2.out and so on.
  static int serial = 0;
  std::string stem = sandbox.dir() + "/agent" + std::to_string(++serial);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  std::string cwd = options.workingDirectory.empty() ? sandbox.dir() : options.workingDirectory;

  std::vector<char*> argv;
  // These pointers borrow from `options`, which is taken by value so that its strings are writable
  // and outlive the exec in the child.
  for (auto& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  // The child leaves only through exec or _exit, so it never flushes the test's stdio buffers or
  // runs its exit handlers. Status 126 means the working directory could not be prepared, 127 that
  // the program could not be started.
  if (pid_ == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Runs after the chdir, so the program starts in a directory that no longer exists. rmdir
    // succeeds only on an empty one.
    if (options.removeWorkingDirectory && ::rmdir(cwd.c_str()) != 0) ::_exit(126);
    // Set before the exec because execvp below searches the PATH of this process.
    if (!options.path.empty()) ::setenv("PATH", options.path.c_str(), 1);
    // Whatever the launcher changes, a seccomp filter for example, already applies to the steps
    // below it.
    if (options.launcher) options.launcher();
    // putenv keeps the pointer and makes no copy; the strings stay alive in `options` until exec
    // copies the environment.
    for (auto& entry : options.environment) ::putenv(entry.data());
    if (options.program.find('/') == std::string::npos) {
      ::execvp(options.program.c_str(), argv.data());  // found through PATH, as a shell would
    } else {
      ::execv(options.program.c_str(), argv.data());
    }
    ::_exit(127);
  }
}

AgentProcess::~AgentProcess() {
  // Once the child is reaped its pid may belong to another process, so it must not be signalled
  // again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string AgentProcess::standardOutput() const { return readFile(outPath_); }
std::string AgentProcess::standardError() const { return readFile(errPath_); }

bool AgentProcess::running() {
  if (reaped_) return false;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That call
  // also reaps it, so the status can be had only once and is kept in status_.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string AgentProcess::howItEnded() const {
  if (!reaped_) return "not ended";
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "status " + std::to_string(status_);
}

int AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
  eventually([&] { return !running(); }, timeout);
  // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one. A child killed by a signal
  // gives -1 too; howItEnded tells the two apart.
  if (!reaped_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::string fakeTimeLibrary() {
  for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                "/usr/lib/faketime/libfaketime.so.1"}) {
    if (::access(candidate, R_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// The recorder's copy beside `record`, readable by every user.
std::string recorderBeside(const std::string& record) {
  const fs::path copy = fs::path(record).parent_path() / "wait_recorder.so";
  std::error_code error;
  // An existing copy is left alone: writing over a library that a running agent has mapped would
  // change the code under it.
  if (!fs::exists(copy, error)) {
    fs::copy_file(DORVANE_WAIT_RECORDER, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  return copy.string();
}

}  // namespace

std::vector<std::string> recordedWaits(const std::string& record) {
  // The loader splits LD_PRELOAD at colons and blanks, so the folder of `record` must have neither
  // in its path.
  return {"LD_PRELOAD=" + recorderBeside(record), "WAIT_RECORDER_FILE=" + record};
}

// Check fakeTimeLibrary() first: when it is empty, only the recorder is preloaded and time runs at
// its real speed.
std::vector<std::string> acceleratedTime(int speed, const std::string& record) {
  // The recorder comes first, so that it sees each wait before libfaketime
  // shortens it.
  std::vector<std::string> entries = {"LD_PRELOAD=" + recorderBeside(record) + ":" + fakeTimeLibrary(),
                                      "WAIT_RECORDER_FILE=" + record, "FAKETIME=+0 x" + std::to_string(speed),
                                      "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  for (std::string& entry : sanitizerAllocatorsWithoutClock()) entries.push_back(std::move(entry));
  return entries;
}

std::vector<std::string> sanitizerAllocatorsWithoutClock() {
  std::vector<std::string> entries;
  for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* inherited = ::getenv(variable);
    // Sanitizer options are joined by colons. An inherited `verbosity=1` becomes
    // `verbosity=1:allocator_release_to_os_interval_ms=-1`; an unset or empty variable adds no
    // leading colon.
    const std::string before = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
    entries.push_back(std::string(variable) + "=" + before + "allocator_release_to_os_interval_ms=-1");
  }
  return entries;
}

namespace {

// The words after "<pid> <kind> " on each of `pid`'s lines of that kind.
std::vector<std::string> recordedValues(const std::string& record, pid_t pid, const std::string& kind) {
  std::vector<std::string> values;
  // The blank after the pid keeps 12 from matching the lines of 123. For pid 12 and kind `poll`,
  // the line `12 poll 500` yields `500`.
  const std::string prefix = std::to_string(pid) + " " + kind + " ";
  std::istringstream in(readFile(record));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

}  // namespace

namespace {

std::vector<std::chrono::nanoseconds> recordedDurations(const std::string& record, pid_t pid, const std::string& kind,
                                                        std::chrono::nanoseconds atLeast) {
  std::vector<std::chrono::nanoseconds> durations;
  for (const std::string& value : recordedValues(record, pid, kind)) {
    long long seconds = 0;
    long nanoseconds = 0;
    // The fraction is read as a whole number of nanoseconds, so it has to be written with nine
    // digits: `1.500000000` is 1.5 s, but `1.5` would be 1 s and 5 ns. Values that do not parse
    // are skipped.
    if (std::sscanf(value.c_str(), "%lld.%9ld", &seconds, &nanoseconds) != 2) continue;
    const std::chrono::nanoseconds duration = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
    if (duration >= atLeast) durations.push_back(duration);
  }
  return durations;
}

}  // namespace

std::vector<std::chrono::nanoseconds> requestedSleeps(const std::string& record, pid_t pid,
                                                      std::chrono::nanoseconds atLeast) {
  return recordedDurations(record, pid, "sleep", atLeast);
}

std::vector<std::chrono::nanoseconds> requestedTimers(const std::string& record, pid_t pid) {
  // The smallest possible bound keeps every timer, those of zero length included.
  return recordedDurations(record, pid, "timer", std::chrono::nanoseconds::min());
}

std::vector<int> requestedPollTimeouts(const std::string& record, pid_t pid) {
  std::vector<int> timeouts;
  for (const std::string& value : recordedValues(record, pid, "poll")) timeouts.push_back(std::stoi(value));
  return timeouts;
}

namespace {

int countEntries(const std::string& folder) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  // -1 sets a folder that could not be listed, as when the process has gone, apart from an empty
  // one.
  return error ? -1 : count;
}

// The process's descriptors, and whether a timer is among them, from one
// listing, so that both describe the same moment.
void readDescriptors(const std::string& fdFolder, ProcessSample& sample) {
  std::error_code error;
  int count = 0;
  bool timer = false;
  for (fs::directory_iterator it(fdFolder, error), end; !error && it != end; it.increment(error)) {
    ++count;
    // A descriptor may close between the listing and this look. Its error is kept apart, so it
    // still counts and the listing goes on.
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable).string() == "anon_inode:[timerfd]") timer = true;
  }
  sample.descriptors = error ? -1 : count;
  sample.holdsWaitTimer = timer;
}

// The state letter and parent of a process, from /proc/<pid>/stat.
bool readStat(const std::string& statPath, char& state, pid_t& parent) {
  std::string stat = readFile(statPath);
  size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return false;
  // For `42 (a) b) S 1` the text after the last parenthesis is ` S 1`, which gives state S and
  // parent 1.
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

std::vector<pid_t> zombieChildrenOf(pid_t pid) {
  std::vector<pid_t> zombies;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (readStat(it->path().string() + "/stat", state, parent) && parent == pid && state == 'Z') {
      zombies.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return zombies;
}

}  // namespace

uid_t unusedUserId() {
  std::set<uid_t> taken;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const std::string& line : linesContaining(readFile(it->path().string() + "/status"), "Uid:")) {
      // The line holds the real, effective, saved and file system ids; all of them count as taken.
      std::istringstream ids(line.substr(line.find(':') + 1));
      for (unsigned long id = 0; ids >> id;) taken.insert(static_cast<uid_t>(id));
    }
  }
  std::istringstream accounts(readFile("/etc/passwd"));
  for (std::string entry; std::getline(accounts, entry);) {
    std::istringstream fields(entry);
    std::string field;
    // The user id is the third field: `alice:x:1000:` gives 1000. Shorter entries are passed over.
    if (std::getline(fields, field, ':') && std::getline(fields, field, ':') && std::getline(fields, field, ':')) {
      taken.insert(static_cast<uid_t>(std::strtoul(field.c_str(), nullptr, 10)));
    }
  }
  std::random_device seed;
  // From 1073741824 to 2147483647, so the id also stays positive in a signed 32-bit integer.
  std::uniform_int_distribution<uid_t> pick(uid_t{1} << 30, (uid_t{1} << 31) - 1);
  uid_t id = pick(seed);
  while (taken.count(id) != 0) id = pick(seed);
  return id;
}

// The fields come from separate reads, so they may differ by a moment. A value that cannot be read
// keeps its default; a process that has ended but is not yet reaped has no VmRSS line.
ProcessSample sampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string proc = "/proc/" + std::to_string(pid);
  readDescriptors(proc + "/fd", sample);
  sample.threads = countEntries(proc + "/task");
  for (const std::string& line : linesContaining(readFile(proc + "/status"), "VmRSS:")) {
    // stol skips the blanks and stops at the unit: `VmRSS:     5120 kB` gives 5120.
    sample.rssKiB = std::stol(line.substr(line.find(':') + 1));
  }
  sample.zombieChildren = zombieChildrenOf(pid);
  return sample;
}

std::string agentReport(AgentProcess& agent, const std::string& log) {
  using std::chrono::duration_cast;
  std::ostringstream report;
  const auto ranFor = duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - agent.startedAt());
  // Asked once and kept, so that the heading and the /proc section agree. The call also reaps an
  // ended agent, which howItEnded needs.
  const bool running = agent.running();
  report << "\n--- the agent, pid " << agent.pid() << ", " << (running ? "running" : "ended (" + agent.howItEnded() + ")")
         << " after " << ranFor.count() << " ms\n";
  if (running) {
    const std::string proc = "/proc/" + std::to_string(agent.pid());
    for (const char* field : {"State:", "Uid:", "Threads:"}) {
      for (const std::string& line : linesContaining(readFile(proc + "/status"), field)) report << line << "\n";
    }
    for (const char* limit : {"Max processes", "Max open files"}) {
      for (const std::string& line : linesContaining(readFile(proc + "/limits"), limit)) report << line << "\n";
    }
    report << "waiting in: " << readFile(proc + "/wchan") << "\n";
  }
  const std::string errors = agent.standardError();
  report << "--- its standard error (" << errors.size() << " bytes)\n"
         << errors.substr(errors.size() > 2000 ? errors.size() - 2000 : 0);
  constexpr size_t kLinesShown = 20;
  // Every line contains the empty text, so this simply splits the log into lines.
  std::vector<std::string> lines = linesContaining(log, "");
  report << "--- the last " << std::min(lines.size(), kLinesShown) << " of its " << lines.size() << " log lines\n";
  // With 50 lines this starts at index 30 and shows the last 20.
  for (size_t i = lines.size() > kLinesShown ? lines.size() - kLinesShown : 0; i < lines.size(); ++i) {
    report << lines[i] << "\n";
  }
  return report.str();
}

std::vector<pid_t> lastingZombieChildren(pid_t pid) {
  std::vector<pid_t> first = zombieChildrenOf(pid);
  // The usual case, no zombies at all, returns without the pause.
  if (first.empty()) return first;
  std::this_thread::sleep_for(50ms);
  std::vector<pid_t> lasting;
  for (pid_t child : zombieChildrenOf(pid)) {
    if (std::find(first.begin(), first.end(), child) != first.end()) lasting.push_back(child);
  }
  return lasting;
}

long long logStampSeconds(const std::string& line) {
  struct tm when {};
  // sscanf alone would also take short fields such as `1/2 3:4:5`, so the separators are checked
  // at their fixed places. The length test comes first and makes line[19], the blank after the
  // stamp, valid to read.
  if (line.size() < 20 || std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d ", &when.tm_year, &when.tm_mon,
                                      &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec) != 6 ||
      line[4] != '/' || line[7] != '/' || line[10] != ' ' || line[13] != ':' || line[16] != ':' || line[19] != ' ') {
    return -1;
  }
  // struct tm counts years from 1900 and months from 0, so the year 2000 is stored as 100 and
  // January as 0.
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  // timegm takes the fields as UTC and ignores the time zone, so the difference between two stamps
  // is exactly what their digits say.
  return static_cast<long long>(::timegm(&when));
}

std::string wholeLinesProblem(const std::string& text) {
  // This also guarantees that the loop below finds a line feed each time; without one, `end + 1`
  // would wrap to 0 and the loop would start over. Empty text passes.
  if (!text.empty() && text.back() != '\n') return "ends inside a line";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (logStampSeconds(text.substr(start, 20)) < 0) return "a line without a stamp at byte " + std::to_string(start);
    start = end + 1;
  }
  return "";
}

// The text goes through the shell, which splits and expands it. Output is dropped, so only the
// exit status tells of a failure.
bool ip(const std::string& arguments) { return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0; }

IpBatch::IpBatch() : pipe_(::popen("ip -batch - >/dev/null 2>&1", "w")) {}

IpBatch::~IpBatch() { finish(); }

bool IpBatch::run(const std::string& arguments) {
  // Without the flush the command would sit in the stdio buffer. True means only that it was
  // handed over; whether ip could carry it out shows in finish().
  return pipe_ != nullptr && std::fputs((arguments + "\n").c_str(), pipe_) >= 0 && std::fflush(pipe_) == 0;
}

bool IpBatch::finish() {
  if (pipe_ == nullptr) return false;
  // pclose ends ip's input and waits for it to exit. pipe_ is cleared in the same step, so the
  // destructor does not close it twice; a second call returns false.
  const int status = ::pclose(std::exchange(pipe_, nullptr));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string makeVethPair() {
  // Clears away a pair left by an earlier call; deleting v0 takes its peer v1 with it. Failure is
  // expected when there is none, so the result is ignored.
  ip("link del v0");
  if (!ip("link add v0 type veth peer name v1") || !ip("link set v0 up") || !ip("link set v1 up")) {
    return "cannot make a veth pair with ip(8) (Debian package iproute2)";
  }
  return "";
}

bool watchesAddresses(pid_t pid) {
  // Sockets joined to a group, by inode: the table's fourth and tenth columns.
  std::set<std::string> joined;
  std::istringstream table(readFile("/proc/net/netlink"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field[10];
    for (auto& f : field) fields >> f;
    // The group column is a hexadecimal mask, all zeros for a socket in no group; `Groups` is the
    // table's heading. An inode of 12345 becomes `socket:[12345]`, the text its descriptor link
    // shows under /proc.
    if (field[3] != "00000000" && field[3] != "Groups") joined.insert("socket:[" + field[9] + "]");
  }
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    if (joined.count(fs::read_symlink(it->path(), unreadable).string()) != 0) return true;
  }
  return false;
}

void refuseNetlinkSockets() {
  // Ends the child with 125 when the filter cannot be installed, so that the agent never runs
  // without the condition under test.
  if (!dorvane::testing::refuseSystemCall(SYS_socket, EAFNOSUPPORT, AF_NETLINK)) ::_exit(125);
}

void withoutRandomSource() {
  // The child takes a mount namespace of its own first, so the tmpfs hides /dev from the agent but
  // not from the test. Device 1,3 is Linux's null device, made again because the tmpfs starts
  // empty.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/dev", "tmpfs", 0, "mode=755") != 0 ||
      ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      !dorvane::testing::refuseSystemCall(SYS_getrandom, ENOSYS)) {
    ::_exit(125);
  }
}

bool pathExists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> linesContaining(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last line without a line feed is returned as well.
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace e2e
