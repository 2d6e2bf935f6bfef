// The Mac's address watch against the real system: its kernel event
// socket, and the addresses it reads. News of addresses cannot be caused
// without root (the smoke test adds an address on a Mac), and another
// process may cause network events at any moment, so nothing here expects
// the machine to be quiet. Which messages are news is in
// kernel_events_test.cc; the platform file checks its layout and codes
// against the SDK's headers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// In the Mac's SDK; not in the headers the cross build from Linux uses.
#if __has_include(<sys/kern_event.h>)
#include <sys/kern_event.h>
#define DORVANE_HAVE_KERN_EVENT 1
#else
#define DORVANE_HAVE_KERN_EVENT 0
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "address_watch.h"
#include "errno_text.h"
#include "kernel_events.h"

namespace dorvane {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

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

TEST(MacAddressWatch, ListensToApplesNetworkEventsInARaisedBuffer) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  std::string error;
  ASSERT_TRUE(watch->start(&error)) << error;
  int bufferBytes = 0;
  socklen_t length = sizeof bufferBytes;
  ASSERT_EQ(::getsockopt(watch->descriptor(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, &length), 0) << errnoText(errno);
  EXPECT_GE(bufferBytes, 64 * 1024);
#if DORVANE_HAVE_KERN_EVENT
  kev_request filter{};
  ASSERT_EQ(::ioctl(watch->descriptor(), SIOCGKEVFILT, &filter), 0) << errnoText(errno);
  EXPECT_EQ(filter.vendor_code, uint32_t(KEV_VENDOR_APPLE));
  EXPECT_EQ(filter.kev_class, uint32_t(KEV_NETWORK_CLASS));
  EXPECT_EQ(filter.kev_subclass, uint32_t(KEV_ANY_SUBCLASS));
#else
  GTEST_SKIP() << "built without sys/kern_event.h: the filter is not read back";
#endif
}

// Only the kernel posts events: a local user's message is refused, so no
// one can forge news for the watch, nor for anyone else's.
TEST(MacAddressWatch, NoOneButTheKernelWritesEvents) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  std::string error;
  ASSERT_TRUE(watch->start(&error)) << error;
  uint32_t forged[8] = {sizeof forged, kKernelEventVendorApple, kKernelEventNetworkClass, kKernelEventInetSubclass,
                        1, 1 /* an address added */};
  errno = 0;
  EXPECT_EQ(::write(watch->descriptor(), forged, sizeof forged), -1);
  EXPECT_NE(errno, 0);
  EXPECT_GE(watch->descriptor(), 0) << "the watch stopped";
}

// Whatever the machine is doing, taking the news drains what is queued
// without blocking (the socket is non-blocking) and keeps watching; on a
// busy runner there may be news or none.
TEST(MacAddressWatch, TakesWhatIsQueuedAndKeepsWatching) {
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  std::string error;
  ASSERT_TRUE(watch->start(&error)) << error;
  const int fd = watch->descriptor();
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    (void)watch->takeNews();
    EXPECT_EQ(watch->descriptor(), fd) << "the watch stopped or changed its socket";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "taking the news blocked";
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
