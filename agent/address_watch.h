// Watching the machine's addresses, so that the agent can tell the server
// at once when the Mac's address changes (the server maps addresses to the
// users it hears of) instead of at the end of the current wait.
//
// The set that counts is the machine's routable addresses, the ones a new
// connection to the server may leave from:
// - on an interface that is up and not loopback (an address an admin gave
//   the loopback interface, 10.9.9.9 on lo0 say, never carries the Mac's
//   traffic to the server);
// - routable in itself: not loopback, not IPv4 link-local (169.254/16), not
//   IPv6 link-local (fe80::/10), not unspecified, not multicast;
// - usable for new connections: an IPv6 address neither tentative (its
//   duplicate-address detection still running), nor a duplicate, nor
//   deprecated (kept for connections already open only), nor, on macOS,
//   detached (its prefix's router gone; macOS 12 to 15 never set it). On
//   macOS an optimistic address (RFC 4429), most new ones there, is not
//   tentative and counts at once.
// Each platform reads those facts its own way; AddressCollector applies the
// rule, the same on every system. Interfaces that come and go by themselves
// (on a Mac awdl, llw, utun, bridge, ...) matter only through the addresses
// they carry.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorvane {

// Addresses in their usual text form (inet_ntop), sorted, each once.
using AddressSet = std::vector<std::string>;

// What one reading of the machine's addresses found.
struct AddressReading {
  AddressSet routable;  // the set that counts (see above)
  // Addresses left out only because they were still tentative (their
  // duplicate-address detection running), in the same form: each may count
  // a moment later, when its check ends. The system tells of that end (an
  // address's news), but the news may be lost with a full buffer, and a
  // check may never end (a link without carrier).
  AddressSet beingChecked;
};

// Whether `address` (AF_INET or AF_INET6) can count as routable: not
// loopback, not link-local, not unspecified. Anything else is not.
// REQUIRES: address != nullptr.
bool isRoutableAddress(const sockaddr* address);

// What the system says of an address itself, beyond its range and its
// interface.
enum class AddressState {
  usable,
  tentative,  // duplicate-address detection still runs on it
  unusable,   // a duplicate, deprecated, detached: no new connection uses it
};

// Whether `address`, on an interface whose flags (IFF_UP, IFF_LOOPBACK, as
// net/if.h has them on every system) are `interfaceFlags`, may count: only
// its state is left to ask. Lets a platform skip asking the state of
// addresses that cannot count.
// REQUIRES: address != nullptr.
bool mayCount(const sockaddr* address, unsigned interfaceFlags);

// Gathers one AddressReading from the machine's addresses, one at a time,
// by the rule above.
class AddressCollector {
 public:
  // Counts `address` when mayCount and its state is usable; notes one left
  // out for being tentative alone as being checked.
  // REQUIRES: address != nullptr.
  void add(const sockaddr* address, unsigned interfaceFlags, AddressState state);

  // The reading, its addresses in text form (inet_ntop), sorted, each once.
  AddressReading take();

 private:
  AddressReading reading_;
};

// What the system tells of its addresses. One real implementation per
// platform (address_watch_<system>.cc): rtnetlink on Linux, the kernel
// event socket on macOS. Used from one thread.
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
  // any of it may concern the addresses: news of an address or a link, or,
  // where the system says so, news lost to a full buffer. When the watch
  // broke it stops watching (descriptor() is then -1) and returns true.
  virtual bool takeNews() = 0;

  // The machine's routable addresses now (see above); nothing, with the
  // reason in `*error`, when they cannot be read.
  // REQUIRES: error != nullptr.
  virtual std::optional<AddressReading> routableAddresses(std::string* error) = 0;
};

// The platform's real watch, not yet started.
std::unique_ptr<AddressWatch> makeSystemAddressWatch();

}  // namespace dorvane
