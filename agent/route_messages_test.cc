#include "route_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

// Routing-socket messages as a Mac's kernel sends them, built byte by byte
// to the layouts of the macOS 12 SDK headers for 64-bit Macs (both arm64
// and x86_64; fields in host byte order, little-endian on both):
//
// rt_msghdr (net/route.h), 92 bytes, then the addresses rtm_addrs names:
//   0 u_short rtm_msglen   2 u_char rtm_version (5)   3 u_char rtm_type
//   4 u_short rtm_index    8 int rtm_flags   12 int rtm_addrs   16 pid_t rtm_pid
//  20 int rtm_seq         24 int rtm_errno   28 int rtm_use     32 u_int32_t rtm_inits
//  36 struct rt_metrics (14 u_int32_t)
// ifa_msghdr (net/if.h), 20 bytes, then the addresses ifam_addrs names:
//   0 u_short ifam_msglen  2 u_char ifam_version  3 u_char ifam_type
//   4 int ifam_addrs       8 int ifam_flags      12 u_short ifam_index  16 int ifam_metric
// ifma_msghdr (net/if.h), 16 bytes: as ifa_msghdr less ifam_metric.
// if_msghdr (net/if.h), 112 bytes, no addresses:
//   0 u_short ifm_msglen   2 u_char ifm_version  3 u_char ifm_type
//   4 int ifm_addrs        8 int ifm_flags       12 u_short ifm_index
//  16 struct if_data (net/if_var.h, packed to 4: 8 u_char, 16 u_int32_t,
//     a struct timeval32, 4 u_int32_t: 96 bytes)
// Each address is a sockaddr led by its length and family (sockaddr_in 16
// bytes, sockaddr_in6 28, sockaddr_dl 8 + name + link address), and the
// next starts at the following multiple of 4 (the kernel's rtsock.c rounds
// to sizeof(uint32_t) on macOS; a netmask may be cut short to its last
// non-zero byte). Which addresses each kind of message carries, and in which
// order they come (RTM_NEWADDR before the route to the new address's network,
// RTM_DELADDR after its removal), follows rt_newaddrmsg and rt_ifmsg in the
// kernel's bsd/net/rtsock.c.
// The Mac-only tests (address_watch_macos_test.cc) check these sizes and
// the four leading bytes against the system's own headers.

namespace dorvane {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint8_t kVersion = 5;  // RTM_VERSION
// Types other than address or link news (net/route.h).
constexpr uint8_t kAdd = 0x1, kDelete = 0x2, kGet = 0x4, kMiss = 0x7, kNewMulticastAddress = 0xf;
// rtm_addrs bits (net/route.h).
constexpr int kDestination = 0x1, kGateway = 0x2, kNetmask = 0x4, kInterface = 0x10, kInterfaceAddress = 0x20,
              kBroadcast = 0x80;
constexpr uint8_t kInet = 2, kLink = 18, kInet6 = 30;  // AF_INET, AF_LINK, AF_INET6 on macOS

void put16(Bytes& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }
void put32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

// A sockaddr of `length` bytes: its length, its family, and `address` at
// `addressAt` (sin_addr at 4, sin6_addr at 8; zeros elsewhere).
Bytes sockaddrOf(uint8_t length, uint8_t family, size_t addressAt, std::initializer_list<uint8_t> address) {
  Bytes sockaddr(length, 0);
  sockaddr[0] = length;
  sockaddr[1] = family;
  std::copy(address.begin(), address.end(), sockaddr.begin() + addressAt);
  return sockaddr;
}
Bytes inet(std::initializer_list<uint8_t> address) { return sockaddrOf(16, kInet, 4, address); }
Bytes inet6(std::initializer_list<uint8_t> address) { return sockaddrOf(28, kInet6, 8, address); }
// A netmask cut short after its last non-zero byte, as the kernel sends it.
Bytes inetMask(uint8_t bits) {
  Bytes sockaddr = inet({0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) sockaddr[4 + i] = bits >= 8 * (i + 1) ? 0xff : uint8_t(0xff00 >> (bits - 8 * i));
  sockaddr.resize(4 + (bits + 7) / 8);
  sockaddr[0] = uint8_t(sockaddr.size());
  return sockaddr;
}
// The interface's link address: index, type (IFT_ETHER 6), name, MAC.
Bytes link(uint16_t index, const std::string& name) {
  Bytes sockaddr(8 + name.size() + 6, 0);
  sockaddr[0] = uint8_t(sockaddr.size());
  sockaddr[1] = kLink;
  put16(sockaddr, 2, index);
  sockaddr[4] = 6;
  sockaddr[5] = uint8_t(name.size());
  sockaddr[6] = 6;
  std::memcpy(sockaddr.data() + 8, name.data(), name.size());
  const unsigned char mac[] = {0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03};
  std::memcpy(sockaddr.data() + 8 + name.size(), mac, sizeof mac);
  return sockaddr;
}

// A header of `headerSize` bytes with its fixed fields, then the addresses,
// each padded to a multiple of 4.
Bytes message(size_t headerSize, uint8_t type, int addressesField, int addresses, std::initializer_list<Bytes> sockaddrs) {
  Bytes bytes(headerSize, 0);
  bytes[2] = kVersion;
  bytes[3] = type;
  put32(bytes, addressesField, uint32_t(addresses));
  for (const Bytes& sockaddr : sockaddrs) {
    bytes.insert(bytes.end(), sockaddr.begin(), sockaddr.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
  }
  put16(bytes, 0, uint16_t(bytes.size()));
  return bytes;
}

Bytes routeMessage(uint8_t type, int addresses, std::initializer_list<Bytes> sockaddrs) {
  Bytes bytes = message(92, type, 12, addresses, sockaddrs);
  put16(bytes, 4, 4);           // rtm_index: en0
  put32(bytes, 8, 0x1 | 0x40);  // rtm_flags: RTF_UP | RTF_DONE
  return bytes;
}
// The address being added or removed on en0, with its netmask, the
// interface and the broadcast address (rt_newaddrmsg).
Bytes addressMessage(uint8_t type) {
  Bytes bytes = message(20, type, 4, kNetmask | kInterface | kInterfaceAddress | kBroadcast,
                        {inetMask(24), link(4, "en0"), inet({192, 0, 2, 10}), inet({192, 0, 2, 255})});
  put16(bytes, 12, 4);  // ifam_index
  return bytes;
}
Bytes inet6AddressMessage() {
  const std::initializer_list<uint8_t> address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  Bytes bytes = message(20, kRouteMessageNewAddress, 4, kNetmask | kInterface | kInterfaceAddress,
                        {inet6({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), link(4, "en0"), inet6(address)});
  put16(bytes, 12, 4);
  return bytes;
}
// An interface going up or down (rt_ifmsg): if_msghdr, no addresses.
Bytes linkMessage(bool up) {
  Bytes bytes = message(112, kRouteMessageLinkChanged, 4, 0, {});
  put32(bytes, 8, up ? 0x8863 : 0x8862);  // ifm_flags: IFF_UP (0x1) set or not
  put16(bytes, 12, 4);
  bytes[16] = 6;  // ifi_type: IFT_ETHER
  return bytes;
}
// A multicast group joined, as with each new IPv6 address (ifma_msghdr).
Bytes multicastMessage() {
  return message(16, kNewMulticastAddress, 4, kInterfaceAddress | kInterface,
                 {inet6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 0x10}), link(4, "en0")});
}
// What the storms are made of: a failed look-up, and routes cloned and
// dropped for each peer the machine talks to.
Bytes missMessage() { return routeMessage(kMiss, kDestination, {inet6({0x20, 0x01, 0x0d, 0xb8, 0, 1})}); }
Bytes hostRouteMessage(uint8_t type) {
  return routeMessage(type, kDestination | kGateway, {inet({198, 51, 100, 7}), link(4, "en0")});
}
Bytes networkRouteMessage() {
  return routeMessage(kAdd, kDestination | kGateway | kNetmask,
                      {inet({192, 0, 2, 0}), link(4, "en0"), inetMask(24)});
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}
Bytes withLength(Bytes bytes, uint16_t length) {
  put16(bytes, 0, length);
  return bytes;
}

struct Case {
  const char* what;
  Bytes bytes;
  bool concerns;  // what routeMessagesConcernAddresses must say of the bytes
};
void expectEach(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(routeMessagesConcernAddresses(c.bytes.data(), c.bytes.size()), c.concerns) << c.what;
  }
}

TEST(RouteMessages, NewsOfAddressesAndLinksConcernsThemAndTheRestDoesNot) {
  expectEach({
      {"an IPv4 address added", addressMessage(kRouteMessageNewAddress), true},
      {"an IPv4 address removed", addressMessage(kRouteMessageDeletedAddress), true},
      {"an IPv6 address added", inet6AddressMessage(), true},
      {"a link up", linkMessage(true), true},
      {"a link down", linkMessage(false), true},
      {"a look-up missed", missMessage(), false},
      {"a host route cloned", hostRouteMessage(kAdd), false},
      {"a host route dropped", hostRouteMessage(kDelete), false},
      {"a route asked for", hostRouteMessage(kGet), false},
      {"a multicast group joined", multicastMessage(), false},
      {"nothing", {}, false},
  });
}

TEST(RouteMessages, WalksEveryMessageInARead) {
  expectEach({
      {"a storm with an address added after it",
       joined({missMessage(), hostRouteMessage(kAdd), missMessage(), addressMessage(kRouteMessageNewAddress)}), true},
      {"an address added, then the route to its network",
       joined({addressMessage(kRouteMessageNewAddress), networkRouteMessage()}), true},
      {"a link down after multicast news", joined({multicastMessage(), linkMessage(false)}), true},
      {"a storm alone", joined({missMessage(), hostRouteMessage(kAdd), hostRouteMessage(kDelete), missMessage()}),
       false},
  });
}

TEST(RouteMessages, BytesThatCannotBeWalkedAreNewsAndAMessageCutShortIsJudgedByItsType) {
  expectEach({
      {"a header cut short", cut(missMessage(), 3), true},
      {"a storm, then a header cut short", joined({missMessage(), cut(missMessage(), 2)}), true},
      {"a length of 0", withLength(missMessage(), 0), true},
      {"a length of 3", withLength(missMessage(), 3), true},
      {"a storm, then a length of 0", joined({missMessage(), withLength(missMessage(), 0)}), true},
      {"an address added, cut short", cut(addressMessage(kRouteMessageNewAddress), 10), true},
      {"a link change, cut short after its type", cut(linkMessage(true), 4), true},
      {"a miss, cut short", cut(missMessage(), 40), false},
      {"a miss whose length runs past the read", withLength(missMessage(), 60000), false},
  });
}

}  // namespace
}  // namespace dorvane
