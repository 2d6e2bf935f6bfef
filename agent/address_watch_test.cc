#include "address_watch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

namespace dorvane {
namespace {

// `text` in the socket address of its family (a colon makes it IPv6).
sockaddr_storage socketAddress(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr), 1) << text;
  } else {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ipv6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr), 1) << text;
  }
  return storage;
}

// What counts is whether the server could see the address as the Mac's:
// private and documentation ranges can, loopback and link-local cannot.
TEST(RoutableAddress, ByRange) {
  const struct {
    const char* address;
    bool routable;
  } cases[] = {
      {"10.1.0.2", true},
      {"172.16.5.4", true},
      {"192.168.1.20", true},
      {"100.64.0.1", true},  // carrier-grade NAT
      {"192.0.2.7", true},   // documentation
      {"8.8.8.8", true},
      {"169.253.255.255", true},
      {"169.255.0.0", true},
      {"126.255.255.255", true},
      {"128.0.0.0", true},
      {"223.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.0.1", false},
      {"169.254.255.254", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"255.255.255.255", false},
      {"2001:db8::2", true},
      {"fd12:3456::1", true},  // unique local
      {"fec0::1", true},       // old site-local: still reaches other hosts
      {"fe7f:ffff::1", true},
      {"fec0::", true},
      {"::2", true},
      {"::ffff:10.0.0.1", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.3.4", false},
  };
  for (const auto& c : cases) {
    const sockaddr_storage address = socketAddress(c.address);
    EXPECT_EQ(isRoutableAddress(reinterpret_cast<const sockaddr*>(&address)), c.routable) << c.address;
  }
}

TEST(RoutableAddress, OnlyInternetFamiliesCount) {
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(isRoutableAddress(reinterpret_cast<const sockaddr*>(&other)));
}

const sockaddr* asSocketAddress(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr*>(&storage); }

// The rule each platform's reading goes by: an address counts when it is
// routable, on an interface up and not loopback, and usable; one left out
// for being tentative alone is noted as being checked, as it may count a
// moment later.
TEST(AddressCollector, CountsUsableRoutableAddressesOnInterfacesUpAndNotLoopback) {
  constexpr unsigned kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
  constexpr unsigned kLoopback = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  constexpr unsigned kDown = IFF_BROADCAST | IFF_MULTICAST;
  const struct {
    const char* address;
    unsigned interfaceFlags;
    AddressState state;
    bool counts;
    bool beingChecked;
  } cases[] = {
      {"10.1.0.2", kUp, AddressState::usable, true, false},
      {"2001:db8::2", kUp, AddressState::usable, true, false},
      {"10.9.9.9", kLoopback, AddressState::usable, false, false},  // an admin's alias on lo0
      {"2001:db8::9", kLoopback, AddressState::usable, false, false},
      {"10.1.0.2", kDown, AddressState::usable, false, false},
      {"2001:db8::2", kUp, AddressState::tentative, false, true},
      {"2001:db8::2", kUp, AddressState::unusable, false, false},  // deprecated, a duplicate
      {"fe80::1", kUp, AddressState::usable, false, false},
      {"169.254.7.7", kUp, AddressState::usable, false, false},
      // Tentative, but out for another reason: nothing to wait for.
      {"fe80::1", kUp, AddressState::tentative, false, false},
      {"2001:db8::2", kLoopback, AddressState::tentative, false, false},
      {"2001:db8::2", kDown, AddressState::tentative, false, false},
  };
  for (const auto& c : cases) {
    AddressCollector collector;
    collector.add(asSocketAddress(socketAddress(c.address)), c.interfaceFlags, c.state);
    const AddressReading reading = collector.take();
    EXPECT_EQ(reading.routable, c.counts ? AddressSet{c.address} : AddressSet{})
        << c.address << " flags " << c.interfaceFlags << " state " << static_cast<int>(c.state);
    EXPECT_EQ(reading.beingChecked, c.beingChecked ? AddressSet{c.address} : AddressSet{})
        << c.address << " flags " << c.interfaceFlags << " state " << static_cast<int>(c.state);
  }
}

// The set: each address in its usual text form, sorted, once however many
// interfaces carry it; taking it leaves the collector empty.
TEST(AddressCollector, TakesTheAddressesSortedEachOnceInTheirUsualForm) {
  AddressCollector collector;
  for (const char* address : {"2001:0db8:0000:0000:0000:0000:0000:0002", "192.168.1.20", "10.1.0.2", "2001:db8::2",
                              "192.168.1.20"}) {
    collector.add(asSocketAddress(socketAddress(address)), IFF_UP, AddressState::usable);
  }
  for (const char* address : {"2001:db8::5", "2001:0db8::5", "2001:db8::4"}) {
    collector.add(asSocketAddress(socketAddress(address)), IFF_UP, AddressState::tentative);
  }
  const AddressReading reading = collector.take();
  EXPECT_EQ(reading.routable, (AddressSet{"10.1.0.2", "192.168.1.20", "2001:db8::2"}));
  EXPECT_EQ(reading.beingChecked, (AddressSet{"2001:db8::4", "2001:db8::5"}));
  const AddressReading again = collector.take();
  EXPECT_EQ(again.routable, AddressSet{});
  EXPECT_EQ(again.beingChecked, AddressSet{});
}

}  // namespace
}  // namespace dorvane
