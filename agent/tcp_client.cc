#include "tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace dorvane {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

#if defined(__APPLE__)
// macOS has no MSG_NOSIGNAL; the socket itself is told not to signal.
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

std::string errnoText(int error) {
  char buffer[256];
  // strerror_r comes in two flavours (XSI returns int, GNU returns char*);
  // this overload pair accepts whichever the platform declares.
  struct Pick {
    static const char* text(int result, const char* buffer) {
      return result == 0 ? buffer : "unknown error";
    }
    static const char* text(const char* result, const char*) { return result; }
  };
  buffer[0] = '\0';
  return Pick::text(strerror_r(error, buffer, sizeof buffer), buffer);
}

// The first error is kept: it belongs to the address the resolver liked best.
void keepFirst(std::string& firstError, std::string error) {
  if (firstError.empty()) firstError = std::move(error);
}

// Poll time-outs are whole milliseconds; rounding up keeps us from giving up
// a moment before the deadline and then spinning on a zero time-out.
int pollMillisecondsUntil(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = duration_cast<milliseconds>(left);
  if (ms < left) ++ms;
  return static_cast<int>(std::min<milliseconds::rep>(ms.count(), 1 << 30));
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool setFdFlag(int fd, int getCommand, int setCommand, int flag, bool on) {
  int flags = ::fcntl(fd, getCommand);
  if (flags < 0) return false;
  int wanted = on ? (flags | flag) : (flags & ~flag);
  return wanted == flags || ::fcntl(fd, setCommand, wanted) == 0;
}

// A close-on-exec, non-blocking stream socket, or -1 with `cause` set.
int openStreamSocket(int family, std::string& cause) {
#if defined(__linux__)
  // Both flags at birth: no fcntl round trips, every cycle.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) cause = "socket: " + errnoText(errno);
  return fd;
#else
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    cause = "socket: " + errnoText(errno);
    return -1;
  }
  if (!setFdFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true) ||
      !setFdFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true)) {
    cause = "fcntl: " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
#endif
}

enum class ConnectOutcome { kConnected, kFailed, kTimedOut };

// Makes one non-blocking connection attempt that gives up at `deadline`.
ConnectOutcome connectBefore(int fd, const SocketAddress& address, SteadyClock::time_point deadline,
                             std::string& cause) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return ConnectOutcome::kConnected;
  }
  // An interrupted connect goes on in the background, just like one that is
  // still in progress.
  if (errno != EINPROGRESS && errno != EINTR) {
    cause = "connect: " + errnoText(errno);
    return ConnectOutcome::kFailed;
  }
  for (;;) {
    int waitMs = pollMillisecondsUntil(deadline);
    if (waitMs == 0) return ConnectOutcome::kTimedOut;
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      cause = "poll: " + errnoText(errno);
      return ConnectOutcome::kFailed;
    }
    if (ready == 0) continue;  // re-checks the clock, then gives up
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) < 0) soError = errno;
    // A reset (as opposed to a refusal) can only follow a completed
    // handshake: the server accepted and dropped the connection before we
    // looked. The connection was made, which is all the caller asks.
    if (soError == 0 || soError == ECONNRESET) return ConnectOutcome::kConnected;
    cause = "connect: " + errnoText(soError);
    return ConnectOutcome::kFailed;
  }
}

}  // namespace

SocketAddress ipv4Address(const char* dottedQuad, int port) {
  SocketAddress address;
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dottedQuad, &ipv4.sin_addr);
  std::memcpy(&address.storage, &ipv4, sizeof ipv4);
  address.length = sizeof ipv4;
  return address;
}

std::string formatAddress(const SocketAddress& address) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, host,
                    sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (address.storage.ss_family == AF_INET6) return std::string("[") + host + "]:" + service;
  return std::string(host) + ":" + service;
}

LookupResult getaddrinfoLookup(const std::string& host, int port) {
  LookupResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (status != 0) {
    result.error = ::gai_strerror(status);
    if (status == EAI_SYSTEM) result.error += ": " + errnoText(errno);
    return result;
  }
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    result.addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  if (result.addresses.empty()) result.error = "no addresses";
  return result;
}

// What a helper thread shares with the resolver: one look-up at a time is
// handed over and answered here. Whichever lets go last frees it.
struct ThreadedResolver::Helper {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;      // a look-up is waiting to be run
  std::string host;
  int port = 0;
  bool answered = false;   // `result` holds the answer to the last look-up
  LookupResult result;
  bool released = false;   // no more look-ups come: end after the current one
};

ThreadedResolver::ThreadedResolver(Lookup lookup, int maxRunning)
    : lookup_(std::move(lookup)),
      maxRunning_(maxRunning),
      running_(std::make_shared<std::atomic<int>>(0)) {}

// Tells a helper that no more look-ups come; it ends once it is idle.
void ThreadedResolver::release(Helper* helper) {
  if (helper == nullptr) return;
  std::lock_guard<std::mutex> lock(helper->mutex);
  helper->released = true;
  helper->changed.notify_all();
}

ThreadedResolver::~ThreadedResolver() { release(takeIdleHelper().get()); }

int ThreadedResolver::runningLookups() const { return running_->load(); }

std::shared_ptr<ThreadedResolver::Helper> ThreadedResolver::takeIdleHelper() {
  std::lock_guard<std::mutex> lock(idleMutex_);
  return std::move(idle_);
}

std::shared_ptr<ThreadedResolver::Helper> ThreadedResolver::startHelper() {
  auto helper = std::make_shared<Helper>();
  std::thread([helper, running = running_, lookup = lookup_] {
    std::unique_lock<std::mutex> lock(helper->mutex);
    for (;;) {
      helper->changed.wait(lock, [&] { return helper->asked || helper->released; });
      if (!helper->asked) return;
      const std::string host = std::move(helper->host);  // a move cannot throw
      const int port = helper->port;
      lock.unlock();
      LookupResult result;
      try {
        result = lookup(host, port);
      } catch (...) {
        result = LookupResult{};
        result.error = "look-up failed";
      }
      running->fetch_sub(1);
      lock.lock();
      helper->result = std::move(result);
      helper->asked = false;
      helper->answered = true;
      const bool released = helper->released;
      // Woken once the lock is free, the caller does not block on it first.
      lock.unlock();
      helper->changed.notify_all();
      if (released) return;
      lock.lock();
    }
  }).detach();
  return helper;
}

bool ThreadedResolver::resolve(const std::string& host, int port, SteadyClock::time_point deadline,
                               std::vector<SocketAddress>& addresses, std::string& error) {
  const std::string prefix = "lookup " + host + ": ";
  if (running_->load() >= maxRunning_) {
    error = prefix + "too many earlier look-ups still unanswered";
    return false;
  }
  std::shared_ptr<Helper> helper;
  try {
    helper = takeIdleHelper();
    if (!helper) helper = startHelper();
    {
      std::lock_guard<std::mutex> handOver(helper->mutex);
      helper->host = host;
      helper->port = port;
      helper->answered = false;
      helper->asked = true;
      running_->fetch_add(1);
    }
    helper->changed.notify_all();  // with the lock free, as above
    std::unique_lock<std::mutex> lock(helper->mutex);
    if (!helper->changed.wait_until(lock, deadline, [&] { return helper->answered; })) {
      // The helper stays with its look-up and ends after it.
      helper->released = true;
      error = prefix + "i/o timeout";
      return false;
    }
    LookupResult result = std::move(helper->result);
    lock.unlock();
    {
      std::lock_guard<std::mutex> idleLock(idleMutex_);
      if (!idle_) idle_ = std::move(helper);
    }
    release(helper.get());  // another call's helper is idle already
    if (!result.error.empty()) {
      error = prefix + result.error;
      return false;
    }
    if (result.addresses.empty()) {
      error = prefix + "no addresses";
      return false;
    }
    addresses = std::move(result.addresses);
    return true;
  } catch (const std::exception& e) {
    release(helper.get());
    error = prefix + "cannot start the look-up: " + e.what();
    return false;
  } catch (...) {
    release(helper.get());
    error = prefix + "cannot start the look-up";
    return false;
  }
}

Resolver& Resolver::system() {
  static ThreadedResolver* resolver = new ThreadedResolver(getaddrinfoLookup);  // lives until exit
  return *resolver;
}

void sendLine(int fd, std::string_view line, milliseconds sendTimeout) {
  std::string buffer;
  try {
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
  } catch (...) {
    return;
  }
#if defined(__APPLE__)
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  // Non-blocking, so that no call outlasts the allowance: a peer that does
  // not read costs the time left, spent in poll, and no more.
  if (!setFdFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true)) return;
  const auto deadline = SteadyClock::now() + sendTimeout;
  std::string_view left = buffer;
  while (!left.empty()) {
    ssize_t sent = ::send(fd, left.data(), left.size(), kSendFlags);
    if (sent >= 0) {
      left.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // reset or closed: the write is given up
    int waitMs = pollMillisecondsUntil(deadline);
    if (waitMs == 0) return;  // timed out
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, waitMs) < 0 && errno != EINTR) return;
  }
}

bool connectAndWriteLine(Resolver& resolver, const std::string& host, int port,
                         std::string_view line, milliseconds timeout, std::string& error) {
  const auto deadline = SteadyClock::now() + timeout;
  const std::string hostPort = host + ":" + std::to_string(port);

  std::vector<SocketAddress> addresses;
  std::string cause;
  if (!resolver.resolve(host, port, deadline, addresses, cause)) {
    error = "dial tcp " + hostPort + ": " + cause;
    return false;
  }

  std::string firstError;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const SocketAddress& address = addresses[i];
    // Formatted only for an error: a delivered report needs no address text.
    auto where = [&address] { return "dial tcp " + formatAddress(address) + ": "; };
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      keepFirst(firstError, where() + "i/o timeout");
      break;
    }
    const auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
    const auto addressDeadline = now + share;

    Socket socket(openStreamSocket(address.storage.ss_family, cause));
    if (socket.fd() < 0) {
      keepFirst(firstError, where() + cause);
      continue;
    }
    cause.clear();
    switch (connectBefore(socket.fd(), address, addressDeadline, cause)) {
      case ConnectOutcome::kConnected:
        sendLine(socket.fd(), line, kSendTimeout);
        return true;
      case ConnectOutcome::kTimedOut:
        keepFirst(firstError, where() + "i/o timeout");
        break;
      case ConnectOutcome::kFailed:
        keepFirst(firstError, where() + cause);
        break;
    }
  }
  error = firstError.empty() ? "dial tcp " + hostPort + ": i/o timeout" : firstError;
  return false;
}

}  // namespace dorvane
