#include "resolver.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "errno_text.h"

namespace dorvane {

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

namespace {

// The one owner of the address list getaddrinfo hands out: frees it when it
// goes out of scope, a throw included (memory running out while the list
// is copied), and exactly once.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  // Where getaddrinfo puts the list. REQUIRES: nothing held yet.
  addrinfo** receive() { return &list_; }
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

}  // namespace

std::vector<SocketAddress> GetaddrinfoLookup::lookUp(const std::string& host, int port, std::string* error) {
  std::vector<SocketAddress> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  AddressList list;
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, list.receive());
  if (status != 0) {
    const int cause = errno;  // before building the text can change it
    *error = ::gai_strerror(status);
    if (status == EAI_SYSTEM) *error += ": " + errnoText(cause);
    return addresses;
  }
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);  // may throw std::bad_alloc; the list is freed all the same
  }
  if (addresses.empty()) *error = "no addresses";
  return addresses;
}

// What a helper thread shares with the resolver: one look-up at a time is
// handed over and answered here. Whichever lets go last frees it.
struct Resolver::Helper {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;      // a look-up is waiting to be run
  std::string host;
  int port = 0;
  bool answered = false;   // `addresses` and `error` answer the last look-up
  std::vector<SocketAddress> addresses;
  std::string error;
  bool released = false;   // no more look-ups come: end after the current one
};

Resolver::Resolver(std::shared_ptr<HostLookup> lookup, int maxRunning)
    : lookup_(std::move(lookup)), maxRunning_(maxRunning), running_(std::make_shared<std::atomic<int>>(0)) {}

// Tells a helper that no more look-ups come; it ends once it is idle.
void Resolver::release(Helper* helper) {
  if (helper == nullptr) return;
  std::lock_guard<std::mutex> lock(helper->mutex);
  helper->released = true;
  helper->changed.notify_all();
}

Resolver::~Resolver() { release(takeIdleHelper().get()); }

std::shared_ptr<Resolver::Helper> Resolver::takeIdleHelper() {
  std::lock_guard<std::mutex> lock(idleMutex_);
  return std::move(idle_);
}

std::shared_ptr<Resolver::Helper> Resolver::startHelper() {
  auto helper = std::make_shared<Helper>();
  std::thread([helper, running = running_, lookup = lookup_] {
    std::unique_lock<std::mutex> lock(helper->mutex);
    for (;;) {
      helper->changed.wait(lock, [&] { return helper->asked || helper->released; });
      if (!helper->asked) return;
      const std::string host = std::move(helper->host);  // a move cannot throw
      const int port = helper->port;
      lock.unlock();
      std::vector<SocketAddress> addresses;
      std::string error;
      try {
        addresses = lookup->lookUp(host, port, &error);
      } catch (...) {
        addresses.clear();
        error = "look-up failed";
      }
      running->fetch_sub(1);
      lock.lock();
      helper->addresses = std::move(addresses);
      helper->error = std::move(error);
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

std::vector<SocketAddress> Resolver::resolve(const std::string& host, int port, SteadyClock::time_point deadline,
                                             std::string* error) {
  // Error text is built only for an error: a delivered report needs none.
  auto fail = [&](std::string_view cause) {
    *error = "lookup " + host + ": ";
    error->append(cause);
    return std::vector<SocketAddress>();
  };
  if (running_->load() >= maxRunning_) return fail("too many earlier look-ups still unanswered");
  std::shared_ptr<Helper> helper = takeIdleHelper();
  if (!helper) {
    try {
      helper = startHelper();
    } catch (const std::system_error& e) {
      // The system's words for the cause only: what() adds words of its own
      // that differ between C++ libraries (libc++ prefixes "thread
      // constructor failed: "), and the Mac's log should read as Linux's.
      return fail("cannot start the look-up: " + e.code().message());
    }
  }
  try {
    std::lock_guard<std::mutex> handOver(helper->mutex);
    helper->host = host;
    helper->port = port;
    helper->answered = false;
    helper->asked = true;
    running_->fetch_add(1);
  } catch (...) {
    release(helper.get());  // memory ran out copying the request
    throw;
  }
  helper->changed.notify_all();  // with the lock free, as above
  std::unique_lock<std::mutex> lock(helper->mutex);
  if (!helper->changed.wait_until(lock, deadline, [&] { return helper->answered; })) {
    helper->released = true;  // it stays with its look-up and ends after it
    lock.unlock();
    return fail("i/o timeout");
  }
  std::vector<SocketAddress> addresses = std::move(helper->addresses);
  std::string lookupError = std::move(helper->error);
  lock.unlock();
  {
    std::lock_guard<std::mutex> idleLock(idleMutex_);
    if (!idle_) idle_ = std::move(helper);
  }
  release(helper.get());  // another call's helper is idle already
  if (!lookupError.empty()) return fail(lookupError);
  if (addresses.empty()) return fail("no addresses");
  return addresses;
}

}  // namespace dorvane
