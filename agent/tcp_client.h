// A one-shot TCP client: looks up a host name, connects within a single
// deadline that covers both the look-up and the connection, writes one line
// and lets the connection go. Nothing is read back.
//
// The host-name look-up sits behind a Resolver so that tests can hand in one
// that never answers. The system's resolver (getaddrinfo) has no time-out of
// its own, so it runs on a helper thread that the caller stops waiting for at
// the deadline.
//
// Every descriptor opened here is close-on-exec, and no write here can raise
// SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane {

using SteadyClock = std::chrono::steady_clock;

// How long a write may wait for a peer that does not read before it is given
// up. Only bounds the agent's wait; the write's result is never looked at.
inline constexpr std::chrono::milliseconds kSendTimeout = std::chrono::seconds(10);

// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress ipv4Address(const char* dottedQuad, int port);

// "127.0.0.1:19002", or "[::1]:19002" for IPv6.
std::string formatAddress(const SocketAddress& address);

// Turns a host name into the addresses to try, in order.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // On success fills `addresses` (never empty) and returns true. Otherwise
  // returns false and sets `error` to one line such as
  // "lookup example.invalid: Name or service not known". Returns by
  // `deadline`, give or take a few milliseconds, whatever the look-up does.
  virtual bool resolve(const std::string& host, int port, SteadyClock::time_point deadline,
                       std::vector<SocketAddress>& addresses, std::string& error) = 0;

  // getaddrinfo on a helper thread. Lives for the whole process.
  static Resolver& system();
};

// What a blocking look-up found: addresses, or the reason there are none.
struct LookupResult {
  std::vector<SocketAddress> addresses;
  std::string error;  // empty on success
};

// getaddrinfo for a TCP stream to host:port, any address family. Blocks for
// as long as the system's resolver takes. The error is gai_strerror's text.
LookupResult getaddrinfoLookup(const std::string& host, int port);

// Gives a blocking look-up a deadline: the look-up runs on a helper thread
// and the caller waits for it until the deadline. The helper stays for the
// next call, so a cycle starts no thread. A look-up still running at the
// deadline is abandoned with its helper, which ends whenever the look-up
// returns and frees what it used; the next call starts a fresh helper. So
// that a resolver that hangs for good cannot pile up threads, a call made
// while `maxRunning` look-ups are still running fails at once without
// starting another.
class ThreadedResolver final : public Resolver {
 public:
  using Lookup = std::function<LookupResult(const std::string& host, int port)>;

  explicit ThreadedResolver(Lookup lookup, int maxRunning = 4);
  // Lets the waiting helper go; abandoned ones end with their look-ups.
  ~ThreadedResolver() override;

  ThreadedResolver(const ThreadedResolver&) = delete;
  ThreadedResolver& operator=(const ThreadedResolver&) = delete;

  bool resolve(const std::string& host, int port, SteadyClock::time_point deadline,
               std::vector<SocketAddress>& addresses, std::string& error) override;

  // Look-ups that have not returned yet, abandoned ones included.
  int runningLookups() const;

 private:
  struct Helper;

  static void release(Helper* helper);
  std::shared_ptr<Helper> takeIdleHelper();
  std::shared_ptr<Helper> startHelper();

  Lookup lookup_;
  int maxRunning_;
  // Shared with the helper threads, which may outlive this object.
  std::shared_ptr<std::atomic<int>> running_;
  std::mutex idleMutex_;
  std::shared_ptr<Helper> idle_;  // waits for the next look-up; may be empty
};

// Connects to host:port, trying the resolver's addresses in order, with
// `timeout` in all for the look-up and the connections; each address gets a
// fair share of what is left (the time left divided by the addresses left).
// Once connected, writes `line` and a line feed with sendLine and closes the
// connection. Returns true when a connection was made, whatever the write
// did. Otherwise returns false and sets `error` to one line naming the
// address and the cause, e.g.
//   "dial tcp 127.0.0.1:19002: connect: Connection refused"
//   "dial tcp 10.1.2.3:19002: i/o timeout"
//   "dial tcp example.invalid:19002: lookup example.invalid: i/o timeout"
// When several addresses fail, the error is the first one's.
bool connectAndWriteLine(Resolver& resolver, const std::string& host, int port,
                         std::string_view line, std::chrono::milliseconds timeout,
                         std::string& error);

// Writes `line` and a line feed to the connected socket `fd`, switching it to
// non-blocking mode and waiting for room in poll, for at most about
// `sendTimeout`. Errors end the write quietly; a peer that has gone away
// never raises SIGPIPE. Does not close `fd`.
void sendLine(int fd, std::string_view line, std::chrono::milliseconds sendTimeout);

}  // namespace dorvane
