// The far ends of the agent's connections, on 127.0.0.1 only: a report
// server that reads or resets what it accepts, a server that never answers
// a connection request, a name server that never answers a query, and a
// port that nothing listens on. The unit tests, the end-to-end tests and
// the benchmarks share them.
//
// Every descriptor here is close-on-exec, so a program a test starts holds
// none of them. Setting up a server throws std::runtime_error when it
// fails (a port in use, say), so a test never runs against a server that
// is not there.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace dorvane::testing {

// The port the agent sends its reports to.
inline constexpr int kReportPort = 19002;
// Asks for an ephemeral port, which the server's port() then tells.
inline constexpr int kAnyPort = 0;

sockaddr_in loopback(int port);

// A listening TCP socket on 127.0.0.1:`port` with the given accept queue,
// and in `*boundPort` (when not null) the port it got. Invalid on failure.
UniqueFd listenOnLoopback(int port, int backlog, int* boundPort = nullptr);

// A TCP socket connected to 127.0.0.1:`port`; invalid on failure.
UniqueFd connectToLoopback(int port);

// A loopback port that nothing listens on: bound once, then released.
int closedPort();

// True when `fd` has something to read (or has ended) within `timeoutMs`.
bool waitReadable(int fd, int timeoutMs);

// Accepts connections on 127.0.0.1:`port` on a thread of its own, until it
// is destroyed. Reading, it reads each connection to its end (or until it
// stays quiet for 5 s) and keeps what it sent as one report; resetting, it
// resets each connection as soon as it is accepted, before reading, and
// keeps an empty report for it.
class ReportServer {
 public:
  enum class Mode { kRead, kReset };
  explicit ReportServer(int port = kAnyPort, Mode mode = Mode::kRead);
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int port() const { return port_; }
  // One entry per connection that has ended, in order.
  std::vector<std::string> reports();
  bool waitForReports(size_t count, std::chrono::milliseconds timeout);
  // What the first connection sent, once it has closed its end; empty when
  // none ended within 10 s.
  std::string received();

 private:
  void serve(Mode mode);
  void keep(std::string report);

  int port_ = 0;
  UniqueFd listener_;
  UniqueFd stopReader_;  // readable once the server is to stop
  UniqueFd stopWriter_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::thread thread_;
};

// Listens on 127.0.0.1:`port` but never accepts, with its accept queue
// filled, so that a further connection request gets no answer at all.
// Filler connections are opened until one of them hangs, which proves that
// the next one will hang too.
class SilentServer {
 public:
  explicit SilentServer(int port = kAnyPort);
  int port() const { return port_; }
  // False when this system's loopback would not stay silent.
  bool silent() const { return silent_; }

 private:
  int port_ = 0;
  bool silent_ = false;
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;
};

// A UDP socket on 127.0.0.1:53 that takes name queries and never answers.
class MuteNameServer {
 public:
  MuteNameServer();
  // How many queries have arrived so far.
  int queries();
  // Every datagram that has arrived so far.
  std::vector<std::string> datagrams();

 private:
  UniqueFd socket_;
  std::vector<std::string> datagrams_;
};

}  // namespace dorvane::testing
