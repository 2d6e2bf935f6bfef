/*
 * Builds the servers on a few shared socket helpers, which report failure by an invalid descriptor
 * or false; the constructors turn that into an exception. ReportServer's thread runs serve, which
 * polls the listener beside a stop pipe, handles one connection at a time and hands each result to
 * the test's thread through keep, under mutex_. SilentServer and MuteNameServer need no thread:
 * the kernel holds what reaches them while their sockets stay open.
 */
#include "loopback_servers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "test_helpers.h"

namespace dorvane::testing {

namespace {

// A socket of `type` for IPv4, close-on-exec (set apart from socket():
// not every system takes SOCK_CLOEXEC).
UniqueFd openSocket(int type) {
  UniqueFd fd(::socket(AF_INET, type, 0));
  if (fd.valid()) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

bool bindLoopback(int fd, int port) {
  sockaddr_in address = loopback(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::runtime_error failure(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd listenOnLoopback(int port, int backlog, int* boundPort) {
  UniqueFd fd = openSocket(SOCK_STREAM);
  // A fixed port is taken again test after test, while earlier connections
  // to it linger in TIME_WAIT.
  int on = 1;
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      !bindLoopback(fd.get(), port) || ::listen(fd.get(), backlog) != 0) {
    return UniqueFd();
  }
  if (boundPort) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    *boundPort = ntohs(address.sin_port);
  }
  return fd;
}

UniqueFd connectToLoopback(int port) {
  UniqueFd fd = openSocket(SOCK_STREAM);
  sockaddr_in address = loopback(port);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

int closedPort() {
  int port = 0;
  // The returned descriptor is a temporary, closed at the end of this statement, so the port is
  // free again before its number is returned. If listening fails, the result is 0.
  listenOnLoopback(kAnyPort, 1, &port);
  return port;
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  // An end of stream or an error on the descriptor counts as readable too; a time-out (0) or a
  // failed poll (-1) gives false.
  return ::poll(&entry, 1, timeoutMs) == 1;
}

// --- ReportServer -----------------------------------------------------------

ReportServer::ReportServer(int port, Mode mode) : listener_(listenOnLoopback(port, 16, &port_)) {
  int stop[2];
  if (!listener_.valid()) throw failure("report server");
  if (::pipe(stop) != 0) throw failure("report server: pipe");
  stopReader_.reset(stop[0]);
  stopWriter_.reset(stop[1]);
  ::fcntl(stop[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(stop[1], F_SETFD, FD_CLOEXEC);
  // Started last: serve uses the listener and the pipe, and a throw above leaves no running thread
  // behind.
  thread_ = std::thread([this, mode] { serve(mode); });
}

ReportServer::~ReportServer() {
  // serve never reads this byte, so the pipe stays readable and stops both of its polls, the one
  // inside a connection and then the outer one.
  char stop = 'x';
  (void)!::write(stopWriter_.get(), &stop, 1);
  thread_.join();
}

void ReportServer::serve(Mode mode) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopReader_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
    if (!client.valid()) continue;
    if (mode == Mode::kReset) {
      // Lingering for zero seconds makes the close send a reset instead of an orderly end.
      linger reset{1, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      client.reset();
      keep("");
      continue;
    }
    std::string received;
    char buffer[65536];
    for (;;) {
      pollfd entries[2] = {{client.get(), POLLIN, 0}, {stopReader_.get(), POLLIN, 0}};
      // The 5 s start again with each read. A quiet or stopped connection still has what it sent
      // so far kept as a report.
      if (::poll(entries, 2, 5000) <= 0 || entries[1].revents) break;
      ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    // Closed before the report is kept, so a test that sees the report knows this end is already
    // closed.
    client.reset();
    keep(std::move(received));
  }
}

void ReportServer::keep(std::string report) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(std::move(report));
}

std::vector<std::string> ReportServer::reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

bool ReportServer::waitForReports(size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return reports().size() >= count; }, timeout);
}

std::string ReportServer::received() {
  if (!waitForReports(1, std::chrono::seconds(10))) return "";
  return reports().front();
}

// --- SilentServer -----------------------------------------------------------

SilentServer::SilentServer(int port) : listener_(listenOnLoopback(port, 0, &port_)) {
  if (!listener_.valid()) throw failure("silent server");
  // A filler that connects takes up queue space and the loop tries another, up to 64. One still
  // pending after 300 ms proves the silence; it is stored as well, because closing the fillers
  // could make room again.
  for (int i = 0; i < 64 && !silent_; ++i) {
    UniqueFd filler = openSocket(SOCK_STREAM);
    ::fcntl(filler.get(), F_SETFL, O_NONBLOCK);
    sockaddr_in address = loopback(port_);
    int rc = ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // An immediate error is an answer, not silence, so silent_ stays false.
    if (rc != 0 && errno != EINPROGRESS) return;
    if (rc != 0) {
      pollfd entry{filler.get(), POLLOUT, 0};
      if (::poll(&entry, 1, 300) == 0) silent_ = true;
    }
    fillers_.push_back(std::move(filler));
  }
}

// --- MuteNameServer ---------------------------------------------------------

MuteNameServer::MuteNameServer() : socket_(openSocket(SOCK_DGRAM)) {
  if (!socket_.valid() || !bindLoopback(socket_.get(), 53)) throw failure("mute name server");
}

std::vector<std::string> MuteNameServer::datagrams() {
  char buffer[65536];
  ssize_t n;
  // An empty datagram returns 0 and still counts; only -1, which MSG_DONTWAIT gives once nothing
  // is queued, ends the loop. Results add up in datagrams_ across calls, without a lock, so calls
  // must not overlap.
  while ((n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
    datagrams_.emplace_back(buffer, static_cast<size_t>(n));
  }
  return datagrams_;
}

int MuteNameServer::queries() { return static_cast<int>(datagrams().size()); }

}  // namespace dorvane::testing
