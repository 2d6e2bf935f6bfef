// The Mac's address watch against the real system: its routing socket, and
// the addresses it reads. News of addresses cannot be caused without root
// (the smoke test adds an address on a Mac); how messages are told apart is
// in route_messages_test.cc, whose fixtures' layouts are checked here
// against the system's headers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "address_watch.h"
#include "errno_text.h"

namespace dorvane {
namespace {

// The layouts route_messages_test.cc builds its messages to.
static_assert(sizeof(rt_msghdr) == 92 && offsetof(rt_msghdr, rtm_index) == 4 && offsetof(rt_msghdr, rtm_flags) == 8 &&
              offsetof(rt_msghdr, rtm_addrs) == 12 && offsetof(rt_msghdr, rtm_rmx) == 36);
static_assert(sizeof(ifa_msghdr) == 20 && offsetof(ifa_msghdr, ifam_addrs) == 4 &&
              offsetof(ifa_msghdr, ifam_index) == 12);
static_assert(sizeof(ifma_msghdr) == 16 && offsetof(ifma_msghdr, ifmam_addrs) == 4);
static_assert(sizeof(if_msghdr) == 112 && offsetof(if_msghdr, ifm_addrs) == 4 && offsetof(if_msghdr, ifm_flags) == 8 &&
              offsetof(if_msghdr, ifm_index) == 12 && offsetof(if_msghdr, ifm_data) == 16);
static_assert(RTM_VERSION == 5 && RTM_ADD == 0x1 && RTM_DELETE == 0x2 && RTM_GET == 0x4 && RTM_MISS == 0x7 &&
              RTM_NEWMADDR == 0xf);
static_assert(RTA_DST == 0x1 && RTA_GATEWAY == 0x2 && RTA_NETMASK == 0x4 && RTA_IFP == 0x10 && RTA_IFA == 0x20 &&
              RTA_BRD == 0x80);
static_assert(AF_INET == 2 && AF_LINK == 18 && AF_INET6 == 30 && sizeof(sockaddr_in) == 16 &&
              sizeof(sockaddr_in6) == 28 && offsetof(sockaddr_dl, sdl_data) == 8);

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool readableWithin(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) > 0;
}

TEST(MacAddressWatch, WatchesOnADescriptorThatIsCloseOnExecAndNonBlocking) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  EXPECT_EQ(watch->descriptor(), -1);
  EXPECT_FALSE(watch->takeNews());
  std::string error;
  ASSERT_TRUE(watch->start(&error)) << error;
  const int fd = watch->descriptor();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closeOnExec(fd));
  EXPECT_TRUE(nonBlocking(fd));
  ASSERT_TRUE(watch->start(&error)) << error;
  EXPECT_EQ(watch->descriptor(), fd) << "started again, it must keep its socket";
}

// A routing socket hears every routing message, its own questions' answers
// among them: route look-ups, which any user may ask for, stand for the
// route news the watch must read and let go.
TEST(MacAddressWatch, ReadsRouteMessagesAndLetsThemGo) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  std::string error;
  ASSERT_TRUE(watch->start(&error)) << error;
  for (int seq = 1; seq <= 3; ++seq) {
    struct {
      rt_msghdr header;
      sockaddr_in destination;
    } lookUp{};
    lookUp.header.rtm_msglen = sizeof lookUp;
    lookUp.header.rtm_version = RTM_VERSION;
    lookUp.header.rtm_type = RTM_GET;
    lookUp.header.rtm_addrs = RTA_DST;
    lookUp.header.rtm_seq = seq;
    lookUp.destination.sin_len = sizeof lookUp.destination;
    lookUp.destination.sin_family = AF_INET;
    lookUp.destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::write(watch->descriptor(), &lookUp, sizeof lookUp), ssize_t(sizeof lookUp)) << errnoText(errno);
  }
  ASSERT_TRUE(readableWithin(watch->descriptor(), 2000)) << "no answer to a route look-up";
  EXPECT_FALSE(watch->takeNews());
  EXPECT_GE(watch->descriptor(), 0) << "the watch stopped";
  EXPECT_FALSE(readableWithin(watch->descriptor(), 0)) << "messages were left unread";
}

// Every address this Mac has, read here on its own: family, text, and
// whether its interface is up and not loopback.
struct SystemAddress {
  int family;
  std::string text;
  bool onUsableInterface;
};
std::vector<SystemAddress> systemAddresses() {
  std::vector<SystemAddress> all;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return all;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    const void* bytes = family == AF_INET    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                        : family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
                                             : nullptr;
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes == nullptr || ::inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
    all.push_back({family, text, (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0});
  }
  ::freeifaddrs(list);
  return all;
}

bool loopbackOrLinkLocal(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const uint32_t address = ntohl(v4.s_addr);
    return (address >> 24) == 127 || (address >> 16) == 0xa9fe || address == 0;  // 127/8, 169.254/16, 0.0.0.0
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
  }
  return true;  // not an address at all
}

TEST(MacAddressWatch, ReadsTheRoutableAddressesOfInterfacesThatAreUp) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  std::string error;
  const std::optional<AddressReading> reading = watch->routableAddresses(&error);
  ASSERT_TRUE(reading.has_value()) << error;
  const AddressSet& addresses = reading->routable;
  // A runner reaches the network, so it has a routable address.
  EXPECT_FALSE(addresses.empty());
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end()) << "an address twice";
  const std::vector<SystemAddress> system = systemAddresses();
  std::set<std::string> usable;
  for (const SystemAddress& address : system) {
    if (address.onUsableInterface) usable.insert(address.text);
  }
  for (const std::string& address : addresses) {
    EXPECT_FALSE(loopbackOrLinkLocal(address)) << address;
    EXPECT_EQ(usable.count(address), 1u) << address << " is not on an interface that is up, or is on loopback";
  }
  // IPv4 addresses have no state of their own to wait for: every routable
  // one on a usable interface is in.
  for (const SystemAddress& address : system) {
    if (address.family == AF_INET && address.onUsableInterface && !loopbackOrLinkLocal(address.text)) {
      EXPECT_TRUE(std::binary_search(addresses.begin(), addresses.end(), address.text)) << address.text;
    }
  }
}

}  // namespace
}  // namespace dorvane
