// What the tests share: one fake Env, a catcher for the process logger,
// file helpers, and servers on 127.0.0.1 with small checks for the network
// tests. Every socket here is bound to, or connects to, the loopback address
// only.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "env.h"
#include "logger.h"
#include "resolver.h"

namespace dorvane::testing {

// --- The fake Env ---------------------------------------------------------

// A clock the test sets (optionally moving on by a tick at every reading), a
// sleeper that only records what it was asked, a working directory the test
// chooses, a process runner that hands back a scripted result, and file
// owners the test names (by default every owner look-up fails).
class FakeEnv final : public Env {
 public:
  // Thrown by sleepFor once `stopAfterSleeps` sleeps have been recorded, to
  // end an endless loop.
  struct Stop {};

  explicit FakeEnv(int64_t millisecondsSinceEpoch = 0, int64_t tickPerRead = 0)
      : now_(millisecondsSinceEpoch), tick_(tickPerRead) {}

  TimePoint now() override { return TimePoint(std::chrono::milliseconds(now_.fetch_add(tick_))); }
  void set(int64_t millisecondsSinceEpoch) { now_ = millisecondsSinceEpoch; }

  void sleepFor(std::chrono::seconds duration) override {
    sleeps.push_back(duration);
    if (sleeps.size() == stopAfterSleeps) throw Stop{};
  }

  std::optional<std::string> workingDirectory(std::string* error) override {
    ++workingDirectoryAsked;
    if (!workingDirectoryValue) *error = workingDirectoryError;
    return workingDirectoryValue;
  }

  ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    processCalls.push_back(call);
    return processResult;
  }

  std::optional<std::string> ownerName(const std::string& path, std::string* error) override {
    ownerAsked.push_back(path);
    if (!ownerNameValue) *error = ownerNameError;
    return ownerNameValue;
  }

  std::vector<std::chrono::seconds> sleeps;
  size_t stopAfterSleeps = 0;  // 0: never stop

  std::optional<std::string> ownerNameValue;  // the same for every path; nothing: the look-up fails
  std::string ownerNameError = "no such user";
  std::vector<std::string> ownerAsked;  // paths, in order

  std::optional<std::string> workingDirectoryValue = "/tmp";
  std::string workingDirectoryError;
  int workingDirectoryAsked = 0;

  ProcessResult processResult;
  std::vector<std::vector<std::string>> processCalls;  // program, then arguments

 private:
  std::atomic<int64_t> now_;
  const int64_t tick_;
};

// A successful run of a program that printed `output`.
inline ProcessResult exitedWith(int status, std::string output = "") {
  ProcessResult result;
  result.started = true;
  result.exited = true;
  result.exitStatus = status;
  result.output = std::move(output);
  return result;
}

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

// --- The process logger ---------------------------------------------------

// Collects the lines of the process-wide logger while it lives, stamped by
// a clock of its own; afterwards the logger drops lines again.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { Logger::process().attach(clock_, sink_); }
  ~LogCapture() { Logger::process().detach(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->lines;
  }
  // The lines without their date and time stamp (the first two fields).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      size_t first = line.find(' ');
      size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      out.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return out;
  }

 private:
  struct Sink final : LineSink {
    void writeLine(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  FakeEnv clock_;
  std::shared_ptr<Sink> sink_;
};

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

// --- Network --------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with an ephemeral port.
inline Fd listenOnLoopback(int backlog, int* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(0);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return Fd();
  }
  *port = boundPort(fd.get());
  return fd;
}

// A loopback port that nothing listens on: bound once, then released.
inline int closedPort() {
  int port = 0;
  listenOnLoopback(1, &port);
  return port;
}

inline bool waitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) == 1;
}

// Accepts `connections` connections one after another and reads each to
// the end, on a thread of its own.
class LineServer {
 public:
  explicit LineServer(int connections = 1) : listener_(listenOnLoopback(8, &port_)) {
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        if (!waitReadable(listener_.get(), 5000)) return;
        Fd peer(::accept(listener_.get(), nullptr, nullptr));
        char buffer[4096];
        while (peer.get() >= 0 && waitReadable(peer.get(), 5000)) {
          ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
          if (n <= 0) break;
          received_.append(buffer, static_cast<size_t>(n));
        }
      }
    });
  }
  ~LineServer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Everything the clients sent, once each has closed its end.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int port_ = 0;
  Fd listener_;
  std::string received_;
  std::thread thread_;
};

// Accepts `count` connections and resets each at once, before reading.
class ResettingServer {
 public:
  explicit ResettingServer(int count = 1) : listener_(listenOnLoopback(8, &port_)) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count && waitReadable(listener_.get(), 5000); ++i) {
        Fd peer(::accept(listener_.get(), nullptr, nullptr));
        linger abort{1, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    });
  }
  ~ResettingServer() { thread_.join(); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  Fd listener_;
  std::thread thread_;
};

// A listener that never answers new connection requests: its accept queue
// is full and nobody accepts, so further SYNs are dropped. Filler
// connections are opened until one of them hangs, which proves that the
// next one will hang too.
class SilentServer {
 public:
  SilentServer() : listener_(listenOnLoopback(0, &port_)) {
    for (int i = 0; i < 64 && !silent_; ++i) {
      Fd filler(::socket(AF_INET, SOCK_STREAM, 0));
      ::fcntl(filler.get(), F_SETFL, O_NONBLOCK);
      sockaddr_in address = loopback(port_);
      int rc = ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (rc != 0 && errno != EINPROGRESS) return;
      if (rc != 0) {
        pollfd entry{filler.get(), POLLOUT, 0};
        if (::poll(&entry, 1, 300) == 0) silent_ = true;
      }
      fillers_.push_back(std::move(filler));
    }
  }
  int port() const { return port_; }
  // False when this system's loopback would not stay silent.
  bool silent() const { return silent_; }

 private:
  int port_ = 0;
  bool silent_ = false;
  Fd listener_;
  std::vector<Fd> fillers_;
};

// A look-up that answers at once: the same addresses for every name, and
// a record of what it was asked ("host:port").
class FixedLookup final : public HostLookup {
 public:
  explicit FixedLookup(std::vector<SocketAddress> addresses, std::string error = "")
      : addresses_(std::move(addresses)), error_(std::move(error)) {}
  std::vector<SocketAddress> lookUp(const std::string& host, int port, std::string* error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(host + ":" + std::to_string(port));
    }
    if (!error_.empty()) *error = error_;
    return addresses_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  const std::vector<SocketAddress> addresses_;
  const std::string error_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A look-up that hangs until the test opens the gate, then answers
// 127.0.0.1 at the port asked for.
class GatedLookup final : public HostLookup {
 public:
  std::vector<SocketAddress> lookUp(const std::string&, int port, std::string*) override {
    opened_.wait();
    return {ipv4Address("127.0.0.1", port)};
  }
  void open() { opener_.set_value(); }

 private:
  std::promise<void> opener_;
  std::shared_future<void> opened_ = opener_.get_future().share();
};

// A resolver whose every look-up answers `addresses` at once.
inline Resolver fixedResolver(std::vector<SocketAddress> addresses) {
  return Resolver(std::make_shared<FixedLookup>(std::move(addresses)), 4);
}

// --- Checks ---------------------------------------------------------------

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

// Linux shows each process's descriptors and signal state under /proc;
// macOS has no /proc. The few tests that read it begin with
//   if (!hasProc()) GTEST_SKIP() << kNeedsProc;
// so a run on a Mac lists what it did not check. Each such test has a
// portable companion for what the agent relies on.
inline bool hasProc() { return ::access("/proc/self/status", R_OK) == 0; }
inline constexpr char kNeedsProc[] = "Linux only: reads /proc, which this system lacks";

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits up to two seconds for `done` to hold.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace dorvane::testing
