// Host-name look-ups with a deadline.
//
// The system's resolver (getaddrinfo) has no time-out of its own, so the
// look-up runs on a helper thread that the caller stops waiting for at the
// deadline.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorvane {

using SteadyClock = std::chrono::steady_clock;

// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "127.0.0.1:19002", or "[::1]:19002" for IPv6.
std::string formatAddress(const SocketAddress& address);

// A blocking look-up: the addresses for a TCP stream to host:port, in the
// order to try them, or none with the reason in `*error`.
// REQUIRES: callable from any thread, for as long as any Resolver or
// helper thread holds it (they share its ownership).
// REQUIRES: error != nullptr.
class HostLookup {
 public:
  virtual ~HostLookup() = default;
  virtual std::vector<SocketAddress> lookUp(const std::string& host, int port, std::string* error) = 0;
};

// The system's resolver: getaddrinfo, any address family. Blocks for as long
// as the system takes. The error is gai_strerror's text.
class GetaddrinfoLookup final : public HostLookup {
 public:
  std::vector<SocketAddress> lookUp(const std::string& host, int port, std::string* error) override;
};

// Gives a blocking look-up a deadline: the look-up runs on a helper thread
// and the caller waits for it until the deadline. The helper stays for the
// next call, so a cycle starts no thread. A look-up still running at the
// deadline is abandoned with its helper, which ends whenever the look-up
// returns and frees what it used; the next call starts a fresh helper. So
// that a resolver that hangs for good cannot pile up threads, a call made
// while `maxRunning` look-ups are still running fails at once without
// starting another.
class Resolver {
 public:
  Resolver(std::shared_ptr<HostLookup> lookup, int maxRunning);
  // Lets the waiting helper go; abandoned ones end with their look-ups.
  ~Resolver();

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses for host:port (never empty), or none with one line such
  // as "lookup example.invalid: Name or service not known" in `*error`.
  // Returns by `deadline`, give or take a few milliseconds, whatever the
  // look-up does.
  // REQUIRES: error != nullptr.
  std::vector<SocketAddress> resolve(const std::string& host, int port, SteadyClock::time_point deadline,
                                     std::string* error);

 private:
  struct Helper;

  static void release(Helper* helper);
  std::shared_ptr<Helper> takeIdleHelper();
  std::shared_ptr<Helper> startHelper();

  std::shared_ptr<HostLookup> lookup_;
  int maxRunning_;
  // Shared with the helper threads, which may outlive this object.
  std::shared_ptr<std::atomic<int>> running_;
  std::mutex idleMutex_;
  std::shared_ptr<Helper> idle_;  // waits for the next look-up; may be empty
};

}  // namespace dorvane
