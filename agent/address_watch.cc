#include "address_watch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace dorvane {
namespace {

// Addresses no interface carries as a routable address of its own: the
// unspecified and "this network" block, loopback, link-local, multicast and
// the limited broadcast. Private, shared and documentation ranges are
// routable here: the server sees whatever the Mac's network uses.
bool isRoutableIpv4(uint32_t address) {  // host byte order
  const uint32_t firstOctet = address >> 24;
  if (firstOctet == 0 || firstOctet == 127) return false;  // 0/8, 127/8
  if ((address >> 16) == 0xA9FE) return false;             // 169.254/16
  if ((address >> 28) == 0xE) return false;                // 224/4 multicast
  return address != 0xFFFFFFFF;
}

// The address's usual text form; empty for another family.
std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    if (::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) != nullptr) return text;
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, address, sizeof ipv6);
    if (::inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return "";
}

}  // namespace

bool isRoutableAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    return isRoutableIpv4(ntohl(ipv4.sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  sockaddr_in6 ipv6;
  std::memcpy(&ipv6, address, sizeof ipv6);
  const uint8_t* bytes = ipv6.sin6_addr.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {  // ::ffff:a.b.c.d is a.b.c.d
    return isRoutableIpv4(uint32_t{bytes[12]} << 24 | uint32_t{bytes[13]} << 16 | uint32_t{bytes[14]} << 8 |
                          bytes[15]);
  }
  static constexpr uint8_t kZeros[15] = {};
  if (std::memcmp(bytes, kZeros, sizeof kZeros) == 0 && bytes[15] <= 1) return false;  // :: and ::1
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;                      // fe80::/10
  return bytes[0] != 0xFF;                                                               // ff00::/8 multicast
}

bool mayCount(const sockaddr* address, unsigned interfaceFlags) {
  return (interfaceFlags & IFF_UP) != 0 && (interfaceFlags & IFF_LOOPBACK) == 0 && isRoutableAddress(address);
}

void AddressCollector::add(const sockaddr* address, unsigned interfaceFlags, AddressState state) {
  if (!mayCount(address, interfaceFlags) || state == AddressState::unusable) return;
  std::string text = addressText(address);
  if (text.empty()) return;
  (state == AddressState::usable ? reading_.routable : reading_.beingChecked).push_back(std::move(text));
}

AddressReading AddressCollector::take() {
  for (AddressSet* set : {&reading_.routable, &reading_.beingChecked}) {
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
  }
  return std::exchange(reading_, AddressReading{});
}

}  // namespace dorvane
