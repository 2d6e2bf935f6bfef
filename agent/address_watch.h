// Watching the machine's addresses, so that the agent can tell the server
// at once when the Mac's address changes (the server maps addresses to the
// users it hears of) instead of at the end of the current wait.
//
// The set that counts is the machine's routable addresses: on interfaces
// that are up, not loopback, not IPv4 link-local (169.254/16), not IPv6
// link-local (fe80::/10), and for IPv6 only once usable (not tentative, not
// duplicated). Interfaces that come and go by themselves (on a Mac awdl,
// llw, utun, bridge, ...) matter only through the addresses they carry.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvane {

// Addresses in their usual text form (inet_ntop), sorted, each once.
using AddressSet = std::vector<std::string>;

// Whether `address` (AF_INET or AF_INET6) can count as routable: not
// loopback, not link-local, not unspecified. Anything else is not.
// REQUIRES: address != nullptr.
bool isRoutableAddress(const sockaddr* address);

// What the system tells of its addresses. One real implementation per
// platform (address_watch_<system>.cc): rtnetlink on Linux, a routing
// socket on macOS. Used from one thread.
class AddressWatch {
 public:
  virtual ~AddressWatch() = default;

  // Starts watching, when not watching already. False, with the reason in
  // `*error`, when the system refuses (descriptors exhausted, a sandbox).
  // REQUIRES: error != nullptr.
  virtual bool start(std::string* error) = 0;

  // The descriptor that turns readable when the system has news of
  // addresses or links; -1 while not watching. Close-on-exec.
  virtual int descriptor() const = 0;

  // Takes everything queued on the descriptor without blocking. True when
  // any of it may concern the addresses: news of an address or a link, or
  // news lost (a full buffer). When the watch broke it stops watching
  // (descriptor() is then -1) and returns true.
  virtual bool takeNews() = 0;

  // The machine's routable addresses now (see above); nothing, with the
  // reason in `*error`, when they cannot be read.
  // REQUIRES: error != nullptr.
  virtual std::optional<AddressSet> routableAddresses(std::string* error) = 0;
};

// The platform's real watch, not yet started.
std::unique_ptr<AddressWatch> makeSystemAddressWatch();

}  // namespace dorvane
