// macOS 12 and later: the machine's addresses from getifaddrs, and news of
// them from a routing socket (PF_ROUTE), which any user may open.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The Mac's SDK has this header; the system headers the cross build from
// Linux uses do not (see AddressFlagsRequest below).
#if __has_include(<netinet6/in6_var.h>)
#include <netinet/in_var.h>
#include <netinet6/in6_var.h>
#define DORVANE_HAVE_IN6_VAR 1
#else
#define DORVANE_HAVE_IN6_VAR 0
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "address_watch.h"
#include "errno_text.h"
#include "platform.h"
#include "route_messages.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

// The portable reader of routing messages states the types and the leading
// bytes it relies on; here they meet the system's header.
static_assert(kRouteMessageNewAddress == RTM_NEWADDR && kRouteMessageDeletedAddress == RTM_DELADDR &&
              kRouteMessageLinkChanged == RTM_IFINFO);
static_assert(offsetof(rt_msghdr, rtm_msglen) == 0 && offsetof(rt_msghdr, rtm_type) == 3 &&
              sizeof(rt_msghdr::rtm_msglen) == 2);
static_assert(offsetof(ifa_msghdr, ifam_msglen) == 0 && offsetof(ifa_msghdr, ifam_type) == 3);
static_assert(offsetof(if_msghdr, ifm_msglen) == 0 && offsetof(if_msghdr, ifm_type) == 3);

// An IPv6 address's own flags: SIOCGIFAFLAG_IN6 with an in6_ifreq
// (netinet6/in6_var.h), stated here for builds without that header and
// checked against it wherever it is present, which is every build on a Mac.
struct AddressFlagsRequest {
  char interfaceName[IFNAMSIZ];
  union {
    sockaddr_in6 address;  // in
    int flags;             // out
    // The union's largest member (icmp6_ifstat, 34 64-bit counters) sets
    // its size, which the request's number encodes.
    uint64_t largest[34];
  } value;
};
constexpr unsigned long kGetAddressFlags = _IOWR('i', 73, AddressFlagsRequest);
// Still being checked for duplicates on the link; found to be a duplicate;
// its prefix's router is gone (the address may belong to a network the
// Mac has left); kept for connections already open, not used for new ones
// (the report's among them).
constexpr int kTentative = 0x2, kDuplicated = 0x4, kDetached = 0x8, kDeprecated = 0x10;
constexpr int kUnusable = kDuplicated | kDetached | kDeprecated;
#if DORVANE_HAVE_IN6_VAR
static_assert(kGetAddressFlags == SIOCGIFAFLAG_IN6 && sizeof(AddressFlagsRequest) == sizeof(in6_ifreq));
static_assert(offsetof(AddressFlagsRequest, value) == offsetof(in6_ifreq, ifr_ifru));
static_assert(kTentative == IN6_IFF_TENTATIVE && kDuplicated == IN6_IFF_DUPLICATED && kDetached == IN6_IFF_DETACHED &&
              kDeprecated == IN6_IFF_DEPRECATED);
#endif

// The default receive buffer (8 KiB, a few dozen messages) fills in a storm
// of route messages while a cycle runs, and what does not fit is dropped
// without a word, news of an address included. More room makes that rarer;
// the kernel takes the memory only for messages waiting to be read.
constexpr int kReceiveBufferBytes = 64 * 1024;
// Larger than any message the kernel sends; one read takes one message.
constexpr size_t kReadBytes = 2048;
// Reads per takeNews, so that a kernel that never runs dry cannot hold the
// agent's thread; what is left keeps the descriptor readable for the next
// wait. A full buffer holds far fewer messages.
constexpr int kMostReads = 4096;

// What the kernel says of an IPv6 address of its own (see the flags
// above). One whose flags cannot be read counts as usable: at worst that
// brings a cycle early, where leaving it out could keep a new address from
// the server until the next cycle.
AddressState inet6AddressState(const ifaddrs& entry, UniqueFd* inet6Socket) {
  if (!*inet6Socket) {
    std::string error;
    *inet6Socket = openSocket(AF_INET6, SOCK_DGRAM, 0, &error);
    if (!*inet6Socket) return AddressState::usable;
  }
  AddressFlagsRequest request{};
  std::strncpy(request.interfaceName, entry.ifa_name, sizeof request.interfaceName - 1);
  std::memcpy(&request.value.address, entry.ifa_addr,
              std::min<size_t>(entry.ifa_addr->sa_len, sizeof request.value.address));
  if (::ioctl(inet6Socket->get(), kGetAddressFlags, &request) != 0) return AddressState::usable;
  if (request.value.flags & kUnusable) return AddressState::unusable;
  if (request.value.flags & kTentative) return AddressState::tentative;
  return AddressState::usable;
}

class RoutingSocketWatch final : public AddressWatch {
 public:
  bool start(std::string* error) override {
    if (socket_) return true;
    UniqueFd socket = openSocket(PF_ROUTE, SOCK_RAW, AF_UNSPEC, error);
    if (!socket) return false;
    // Refused, the default stays: a smaller buffer, not a broken watch.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    socket_ = std::move(socket);
    return true;
  }

  int descriptor() const override { return socket_.get(); }

  // Messages of other kinds, route misses and changes above all, are read
  // and let go. Overflow is silent here, so news of addresses is all there
  // is to go by: what a full buffer dropped waits for the next cycle, whose
  // report carries the new address all the same.
  bool takeNews() override {
    bool news = false;
    unsigned char buffer[kReadBytes];
    for (int reads = 0; socket_ && reads < kMostReads; ++reads) {
      const ssize_t size = ::read(socket_.get(), buffer, sizeof buffer);
      if (size > 0) {
        news = routeMessagesConcernAddresses(buffer, static_cast<size_t>(size)) || news;
      } else if (size < 0 && errno == EINTR) {
        continue;
      } else if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        // Shut or failed: stop watching; the next wait starts a new watch.
        socket_.reset();
        return true;
      }
    }
    return news;
  }

  std::optional<AddressReading> routableAddresses(std::string* error) override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      *error = "getifaddrs: " + errnoText(errno);
      return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    UniqueFd inet6Socket;  // opened for the first IPv6 address whose flags are asked
    AddressCollector addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      const sockaddr* address = entry->ifa_addr;
      if (address == nullptr) continue;
      // Its flags cost a call: asked only of an address that may count.
      const AddressState state = address->sa_family == AF_INET6 && mayCount(address, entry->ifa_flags)
                                     ? inet6AddressState(*entry, &inet6Socket)
                                     : AddressState::usable;
      addresses.add(address, entry->ifa_flags, state);
    }
    return addresses.take();
  }

 private:
  UniqueFd socket_;
};

}  // namespace

std::unique_ptr<AddressWatch> makeSystemAddressWatch() { return std::make_unique<RoutingSocketWatch>(); }

}  // namespace dorvane
