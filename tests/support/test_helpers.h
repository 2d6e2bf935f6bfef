// Helpers any test may use, whatever it tests: files and scratch folders,
// the time zone, the descriptors this process holds, and waiting for a
// condition.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#if __has_include(<sys/syscall.h>)  // the system call numbers; the cross build's macOS headers lack them
#include <sys/syscall.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::testing {

// --- Files ----------------------------------------------------------------

// All of a file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the file's content (creating it when missing).
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// What the shell command `command` prints on its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

// The type and permission bits of `path` itself (links not followed); 0
// when it does not exist.
inline mode_t modeOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

// The names in `folder`, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh folder under /tmp, removed with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "dorvane_test") {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- The time zone ----------------------------------------------------------

// Sets TZ to `zone` while it lives, restoring the old value after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = ::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// --- This process -----------------------------------------------------------

// Descriptors open in this process, found by asking for each one's flags
// (below the descriptor limit, up to 65536), which works on any POSIX
// system.
inline std::set<int> openDescriptors() {
  rlimit limit{};
  rlim_t end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
  std::set<int> fds;
  for (int fd = 0; static_cast<rlim_t>(fd) < end; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  }
  return fds;
}

inline int countOpenFds() { return static_cast<int>(openDescriptors().size()); }

// While it lives this process can open no new descriptor (EMFILE): the
// soft limit is lowered to the lowest free number, which is where the next
// descriptor would go. Those open already stay usable.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return;
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~OutOfDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;
  // False when the limit could not be lowered (nothing is tested then).
  bool inForce() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// Linux shows each process's descriptors and signal state under /proc;
// macOS has no /proc. The few tests that read it begin with
//   if (!hasProc()) GTEST_SKIP() << kNeedsProc;
// so a run on a Mac lists what it did not check. Each such test has a
// portable companion for what the agent relies on.
inline bool hasProc() { return ::access("/proc/self/status", R_OK) == 0; }
inline constexpr char kNeedsProc[] = "Linux only: reads /proc, which this system lacks";

// --- What a thread is doing (Linux) -----------------------------------------

// This thread's id as /proc/<pid>/task/ names it; -1 where the system has
// no such id.
inline long thisThreadId() {
#if defined(SYS_gettid) && defined(SYS_clock_nanosleep)  // Linux: macOS's SYS_gettid is another call
  return ::syscall(SYS_gettid);
#else
  return -1;
#endif
}

// Whether thread `thread` of process `pid` sleeps in nanosleep (or
// clock_nanosleep) at this moment, as /proc/<pid>/task/<thread>/syscall
// shows: the number of the system call it is blocked in comes first. False
// where that cannot be told (no /proc, or no such call numbers).
inline bool sleepsInNanosleep(pid_t pid, long thread) {
#if defined(SYS_clock_nanosleep)
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/syscall");
  long call = -1;
  if (!(in >> call)) return false;  // "running", or no such thread
#if defined(SYS_nanosleep)
  if (call == SYS_nanosleep) return true;
#endif
  return call == SYS_clock_nanosleep;
#else
  (void)pid;
  (void)thread;
  return false;
#endif
}

// --- Time -------------------------------------------------------------------

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Polls `done` every 10 ms until it holds (true) or `timeout` has passed
// (false).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dorvane::testing
