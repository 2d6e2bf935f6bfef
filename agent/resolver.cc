#include "resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "errno_text.h"

namespace dorvane {
namespace {

// State one look-up shares with its helper thread; whichever lets go last
// frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::vector<SocketAddress> addresses;
  std::string error;
};

// The helper thread's entry: the look-up's answer, or its failure, always
// reaches the caller's shared state.
void runLookup(const std::shared_ptr<PendingLookup>& pending, const std::shared_ptr<HostLookup>& lookup,
               const std::string& host, int port) {
  std::vector<SocketAddress> addresses;
  std::string error;
  try {
    addresses = lookup->lookUp(host, port, &error);
  } catch (...) {
    addresses.clear();
    error = "look-up failed";
  }
  std::lock_guard<std::mutex> lock(pending->mutex);
  pending->addresses = std::move(addresses);
  pending->error = std::move(error);
  pending->done = true;
  pending->answered.notify_all();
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

std::vector<SocketAddress> GetaddrinfoLookup::lookUp(const std::string& host, int port, std::string* error) {
  std::vector<SocketAddress> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (status != 0) {
    *error = ::gai_strerror(status);
    if (status == EAI_SYSTEM) *error += ": " + errnoText(errno);
    return addresses;
  }
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) *error = "no addresses";
  return addresses;
}

Resolver::Resolver(std::shared_ptr<HostLookup> lookup, int maxRunning)
    : lookup_(std::move(lookup)), maxRunning_(maxRunning), running_(std::make_shared<std::atomic<int>>(0)) {}

int Resolver::runningLookups() const { return running_->load(); }

std::vector<SocketAddress> Resolver::resolve(const std::string& host, int port, SteadyClock::time_point deadline,
                                             std::string* error) {
  const std::string prefix = "lookup " + host + ": ";
  if (running_->load() >= maxRunning_) {
    *error = prefix + "too many earlier look-ups still unanswered";
    return {};
  }
  auto pending = std::make_shared<PendingLookup>();
  running_->fetch_add(1);
  try {
    std::thread([pending, running = running_, lookup = lookup_, host, port] {
      runLookup(pending, lookup, host, port);
      running->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    running_->fetch_sub(1);
    // The system's words for the cause only: what() adds words of its own
    // that differ between C++ libraries (libc++ prefixes "thread
    // constructor failed: "), and the Mac's log should read as Linux's.
    *error = prefix + "cannot start the look-up: " + e.code().message();
    return {};
  } catch (...) {
    running_->fetch_sub(1);  // memory ran out copying the request
    throw;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->answered.wait_until(lock, deadline, [&] { return pending->done; })) {
    *error = prefix + "i/o timeout";
    return {};
  }
  if (!pending->error.empty()) {
    *error = prefix + pending->error;
    return {};
  }
  if (pending->addresses.empty()) {
    *error = prefix + "no addresses";
    return {};
  }
  return std::move(pending->addresses);
}

}  // namespace dorvane
