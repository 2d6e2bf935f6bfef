// Servers on 127.0.0.1 and small checks shared by the network tests. Every
// socket here is bound to, or connects to, the loopback address only.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture_test_util.h"
#include "logger.h"

namespace dorvane::testing {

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
  if (fd.get() < 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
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

// Accepts one connection and reads it to the end on a thread of its own.
class LineServer {
 public:
  LineServer() : listener_(listenOnLoopback(8, &port_)) {
    thread_ = std::thread([this] {
      if (!waitReadable(listener_.get(), 5000)) return;
      Fd peer(::accept(listener_.get(), nullptr, nullptr));
      char buffer[4096];
      while (peer.get() >= 0 && waitReadable(peer.get(), 5000)) {
        ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~LineServer() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Everything the one client sent, once it has closed its end.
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

// Descriptors open in this process.
inline int countOpenFds() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace dorvane::testing
