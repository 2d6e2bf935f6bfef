// macOS 12 and later: the machine's addresses from getifaddrs, and news of
// them from the kernel event socket (PF_SYSTEM, SYSPROTO_EVENT), which any
// user may open and only the kernel (its extensions included) writes to.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/net_kev.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The Mac's SDK has these headers; the system headers the cross build from
// Linux uses do not (see AddressFlagsRequest and EventFilter below).
#if __has_include(<netinet6/in6_var.h>)
#include <netinet/in_var.h>
#include <netinet6/in6_var.h>
#define DORVANE_HAVE_IN6_VAR 1
#else
#define DORVANE_HAVE_IN6_VAR 0
#endif
#if __has_include(<sys/kern_event.h>) && __has_include(<sys/sys_domain.h>)
#include <sys/kern_event.h>
#include <sys/sys_domain.h>
#define DORVANE_HAVE_KERN_EVENT 1
#else
#define DORVANE_HAVE_KERN_EVENT 0
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "address_watch.h"
#include "errno_text.h"
#include "kernel_events.h"
#include "platform.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

// The portable reader of kernel events states the subclasses and codes it
// relies on; here they meet the SDK's net/net_kev.h (the first and last of
// each run of codes it takes; the neighbour-discovery subclass is not in the
// SDK).
static_assert(kKernelEventInetSubclass == KEV_INET_SUBCLASS && kKernelEventLinkSubclass == KEV_DL_SUBCLASS &&
              kKernelEventInet6Subclass == KEV_INET6_SUBCLASS);
static_assert(KEV_INET_NEW_ADDR == 1 && KEV_INET_CHANGED_ADDR == 2 && KEV_INET_ADDR_DELETED == 3 &&
              KEV_INET_SIFNETMASK == 6 && KEV_INET_ARPCOLLISION == 7);
static_assert(KEV_DL_SIFFLAGS == 1 && KEV_DL_DELMULTI == 8 && KEV_DL_IF_ATTACHED == 9 && KEV_DL_LINK_OFF == 12 &&
              KEV_DL_LINK_ON == 13 && KEV_DL_PROTO_DETACHED == 15 && KEV_DL_LINK_ADDRESS_CHANGED == 16);
static_assert(KEV_INET6_NEW_USER_ADDR == 1 && KEV_INET6_ADDR_DELETED == 3 && KEV_INET6_NEW_RTADV_ADDR == 5 &&
              KEV_INET6_DEFROUTER == 6);

// The filter SIOCSKEVFILT sets: struct kev_request (sys/kern_event.h),
// stated here for builds without that header and checked against it
// wherever it is present, which is every build with the Mac's SDK.
struct EventFilter {
  uint32_t vendorCode;
  uint32_t eventClass;
  uint32_t subclass;
};
constexpr unsigned long kSetEventFilter = _IOW('e', 2, EventFilter);
// sys/sys_domain.h: the kernel event protocol of PF_SYSTEM.
constexpr int kEventProtocol = 1;
#if DORVANE_HAVE_KERN_EVENT
static_assert(kSetEventFilter == SIOCSKEVFILT && sizeof(EventFilter) == sizeof(kev_request) &&
              offsetof(kev_request, vendor_code) == offsetof(EventFilter, vendorCode) &&
              offsetof(kev_request, kev_class) == offsetof(EventFilter, eventClass) &&
              offsetof(kev_request, kev_subclass) == offsetof(EventFilter, subclass));
static_assert(kEventProtocol == SYSPROTO_EVENT);
static_assert(kKernelEventVendorApple == KEV_VENDOR_APPLE && kKernelEventNetworkClass == KEV_NETWORK_CLASS &&
              kKernelEventAnySubclass == KEV_ANY_SUBCLASS);
static_assert(kKernelEventHeaderSize == KEV_MSG_HEADER_SIZE && offsetof(kern_event_msg, total_size) == 0 &&
              offsetof(kern_event_msg, vendor_code) == 4 && offsetof(kern_event_msg, kev_class) == 8 &&
              offsetof(kern_event_msg, kev_subclass) == 12 && offsetof(kern_event_msg, event_code) == 20);
#endif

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
// Mac has left; the kernels of macOS 12 to 15 never set it); kept for
// connections already open, not used for new ones (the report's among
// them). An optimistic address (IN6_IFF_OPTIMISTIC, RFC 4429: most new
// ones, by the kernel's default) is none of these and counts at once.
constexpr int kTentative = 0x2, kDuplicated = 0x4, kDetached = 0x8, kDeprecated = 0x10;
constexpr int kUnusable = kDuplicated | kDetached | kDeprecated;
#if DORVANE_HAVE_IN6_VAR
static_assert(kGetAddressFlags == SIOCGIFAFLAG_IN6 && sizeof(AddressFlagsRequest) == sizeof(in6_ifreq));
static_assert(offsetof(AddressFlagsRequest, value) == offsetof(in6_ifreq, ifr_ifru));
static_assert(kTentative == IN6_IFF_TENTATIVE && kDuplicated == IN6_IFF_DUPLICATED && kDetached == IN6_IFF_DETACHED &&
              kDeprecated == IN6_IFF_DEPRECATED);
#endif

// The kernel's default receive buffer (32 KiB, at least 64 messages)
// is raised, so that a storm of network events while a cycle runs is less
// likely to fill it; the kernel takes the memory only for messages waiting
// to be read.
constexpr int kReceiveBufferBytes = 64 * 1024;
// What the buffer is taken to hold when the kernel cannot say: its default.
constexpr int kDefaultReceiveBufferBytes = 32 * 1024;
// Larger than any message the kernel sends (one mbuf's worth, under 512
// bytes); one read takes one message.
constexpr size_t kReadBytes = 1024;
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

class KernelEventWatch final : public AddressWatch {
 public:
  bool start(std::string* error) override {
    if (socket_) return true;
    UniqueFd socket = openSocket(PF_SYSTEM, SOCK_RAW, kEventProtocol, error);
    if (!socket) return false;
    // Apple's network events alone. A new event socket receives nothing
    // until its filter is set (kev_attach in xnu's bsd/kern/kern_event.c
    // starts it with a vendor no event has), so a watch whose filter is
    // refused would hear nothing: it does not start.
    EventFilter filter{kKernelEventVendorApple, kKernelEventNetworkClass, kKernelEventAnySubclass};
    if (::ioctl(socket.get(), kSetEventFilter, &filter) != 0) {
      *error = "SIOCSKEVFILT: " + errnoText(errno);
      return false;
    }
    // Refused, the default stays: a smaller buffer, not a broken watch.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    int bufferBytes = 0;
    socklen_t length = sizeof bufferBytes;
    receiveBufferBytes_ =
        ::getsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, &length) == 0 && bufferBytes > 0
            ? static_cast<size_t>(bufferBytes)
            : static_cast<size_t>(kDefaultReceiveBufferBytes);
    socket_ = std::move(socket);
    return true;
  }

  int descriptor() const override { return socket_.get(); }

  // The network class's other events are read and let go. A message the
  // full buffer dropped goes unsaid, so a draining long enough to have met
  // a full buffer counts as news too (kernelEventsMayHaveBeenLost).
  bool takeNews() override {
    bool news = false;
    size_t messages = 0;
    unsigned char buffer[kReadBytes];
    for (int reads = 0; socket_ && reads < kMostReads; ++reads) {
      const ssize_t size = ::read(socket_.get(), buffer, sizeof buffer);
      if (size > 0) {
        ++messages;
        news = kernelEventsConcernAddresses(buffer, static_cast<size_t>(size)) || news;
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
    return news || kernelEventsMayHaveBeenLost(messages, receiveBufferBytes_);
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
  size_t receiveBufferBytes_ = kDefaultReceiveBufferBytes;
};

}  // namespace

std::unique_ptr<AddressWatch> makeSystemAddressWatch() { return std::make_unique<KernelEventWatch>(); }

}  // namespace dorvane
