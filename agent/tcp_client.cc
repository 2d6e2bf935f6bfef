#include "tcp_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "errno_text.h"
#include "platform.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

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

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

enum class ConnectOutcome { kConnected, kFailed, kTimedOut };

// Makes one non-blocking connection attempt that gives up at `deadline`.
ConnectOutcome connectBefore(int fd, const SocketAddress& address, SteadyClock::time_point deadline,
                             std::string* cause) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return ConnectOutcome::kConnected;
  }
  // An interrupted connect goes on in the background, just like one that is
  // still in progress.
  if (errno != EINPROGRESS && errno != EINTR) {
    *cause = "connect: " + errnoText(errno);
    return ConnectOutcome::kFailed;
  }
  for (;;) {
    int waitMs = pollMillisecondsUntil(deadline);
    if (waitMs == 0) return ConnectOutcome::kTimedOut;
    pollfd entry{fd, POLLOUT, 0};
    int ready = ::poll(&entry, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *cause = "poll: " + errnoText(errno);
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
    *cause = "connect: " + errnoText(soError);
    return ConnectOutcome::kFailed;
  }
}

}  // namespace

void sendLine(int fd, std::string_view line, milliseconds sendTimeout) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  keepSigpipeFromSocket(fd);
  // Non-blocking, so that no call outlasts the allowance: a peer that does
  // not read costs the time left, spent in poll, and no more.
  if (!setNonBlocking(fd)) return;
  const auto deadline = SteadyClock::now() + sendTimeout;
  std::string_view left = buffer;
  while (!left.empty()) {
    ssize_t sent = sendWithoutSigpipe(fd, left.data(), left.size());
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

bool connectAndWriteLine(Resolver& resolver, const std::string& host, int port, std::string_view line,
                         milliseconds timeout, milliseconds sendTimeout, std::string* error) {
  const auto deadline = SteadyClock::now() + timeout;
  // Error text is built only for an error: a delivered report needs none.
  auto dialHost = [&] { return "dial tcp " + host + ":" + std::to_string(port) + ": "; };

  std::string cause;
  const std::vector<SocketAddress> addresses = resolver.resolve(host, port, deadline, &cause);
  if (addresses.empty()) {
    *error = dialHost() + cause;
    return false;
  }

  std::string firstError;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const SocketAddress& address = addresses[i];
    auto where = [&address] { return "dial tcp " + formatAddress(address) + ": "; };
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      keepFirst(firstError, where() + "i/o timeout");
      break;
    }
    const auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
    const auto addressDeadline = now + share;

    const UniqueFd socket = openStreamSocket(address.storage.ss_family, &cause);
    if (!socket) {
      keepFirst(firstError, where() + cause);
      continue;
    }
    cause.clear();
    switch (connectBefore(socket.get(), address, addressDeadline, &cause)) {
      case ConnectOutcome::kConnected:
        sendLine(socket.get(), line, sendTimeout);
        return true;
      case ConnectOutcome::kTimedOut:
        keepFirst(firstError, where() + "i/o timeout");
        break;
      case ConnectOutcome::kFailed:
        keepFirst(firstError, where() + cause);
        break;
    }
  }
  *error = firstError.empty() ? dialHost() + "i/o timeout" : firstError;
  return false;
}

}  // namespace dorvane
