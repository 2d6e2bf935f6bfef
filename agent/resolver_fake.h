// Look-ups the tests hand to a Resolver instead of the system's: one that
// answers at once, one that hangs until the test lets it go.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "resolver.h"

namespace dorvane::testing {

// The address `dottedQuad`:`port`, as a look-up would answer it.
inline SocketAddress ipv4Address(const char* dottedQuad, int port) {
  SocketAddress address;
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dottedQuad, &ipv4.sin_addr);
  std::memcpy(&address.storage, &ipv4, sizeof ipv4);
  address.length = sizeof ipv4;
  return address;
}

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
    ++waiting_;
    opened_.wait();
    --waiting_;
    return {ipv4Address("127.0.0.1", port)};
  }
  void open() { opener_.set_value(); }
  // Look-ups held at the gate now: those the resolver started and that
  // have not returned, abandoned ones included.
  int waiting() const { return waiting_.load(); }

 private:
  std::promise<void> opener_;
  std::shared_future<void> opened_ = opener_.get_future().share();
  std::atomic<int> waiting_{0};
};

// A resolver whose every look-up answers `addresses` at once.
inline Resolver fixedResolver(std::vector<SocketAddress> addresses) {
  return Resolver(std::make_shared<FixedLookup>(std::move(addresses)), 4);
}

}  // namespace dorvane::testing
