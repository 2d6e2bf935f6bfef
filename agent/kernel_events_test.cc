#include "kernel_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Kernel event messages as a Mac's kernel sends them, built to the layout
// of struct kern_event_msg in the macOS SDK's sys/kern_event.h (six
// u_int32_t in host byte order, then the event's data; total_size counts
// it all). The codes are those of net/net_kev.h (the public subclasses)
// and of the kernel's own copy of it (the neighbour-discovery subclass,
// which the SDK leaves out), as in xnu-8019 (macOS 12) to xnu-11417
// (macOS 15). The Mac-only tests (address_watch_macos_test.cc) and the
// platform file check the layout and the public codes against the SDK.

namespace dorvane {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kApple = 1, kNetwork = 1;
constexpr uint32_t kInet = 1, kLink = 2, kInet6 = 6, kNeighbour = 7;

void put32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

// One message: the header, then `dataBytes` of event data (zeros; a
// net_event_data is 24 bytes, a kev_in_data about 50, a kev_in6_data about
// 150).
Bytes event(uint32_t vendor, uint32_t eventClass, uint32_t subclass, uint32_t code, size_t dataBytes = 24) {
  Bytes bytes(kKernelEventHeaderSize + dataBytes, 0);
  put32(bytes, 0, uint32_t(bytes.size()));
  put32(bytes, 4, vendor);
  put32(bytes, 8, eventClass);
  put32(bytes, 12, subclass);
  put32(bytes, 16, 4242);  // id: any
  put32(bytes, 20, code);
  return bytes;
}
Bytes network(uint32_t subclass, uint32_t code, size_t dataBytes = 24) {
  return event(kApple, kNetwork, subclass, code, dataBytes);
}
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}
bool concern(const Bytes& bytes) { return kernelEventsConcernAddresses(bytes.data(), bytes.size()); }

struct Code {
  uint32_t subclass;
  uint32_t code;
  const char* name;
  bool news;
};

// Every code each subclass of interest has (net/net_kev.h), and whether it
// may change which addresses count.
const Code kCodes[] = {
    {kInet, 1, "KEV_INET_NEW_ADDR", true},
    {kInet, 2, "KEV_INET_CHANGED_ADDR", true},
    {kInet, 3, "KEV_INET_ADDR_DELETED", true},
    {kInet, 4, "KEV_INET_SIFDSTADDR", true},
    {kInet, 5, "KEV_INET_SIFBRDADDR", true},
    {kInet, 6, "KEV_INET_SIFNETMASK", true},
    {kInet, 7, "KEV_INET_ARPCOLLISION", false},
    {kInet, 8, "KEV_INET_PORTINUSE", false},
    {kInet, 9, "KEV_INET_ARPRTRFAILURE", false},
    {kInet, 10, "KEV_INET_ARPRTRALIVE", false},
    {kLink, 1, "KEV_DL_SIFFLAGS", true},
    {kLink, 2, "KEV_DL_SIFMETRICS", false},
    {kLink, 3, "KEV_DL_SIFMTU", false},
    {kLink, 4, "KEV_DL_SIFPHYS", false},
    {kLink, 5, "KEV_DL_SIFMEDIA", false},
    {kLink, 6, "KEV_DL_SIFGENERIC", false},
    {kLink, 7, "KEV_DL_ADDMULTI", false},
    {kLink, 8, "KEV_DL_DELMULTI", false},
    {kLink, 9, "KEV_DL_IF_ATTACHED", true},
    {kLink, 10, "KEV_DL_IF_DETACHING", true},
    {kLink, 11, "KEV_DL_IF_DETACHED", true},
    {kLink, 12, "KEV_DL_LINK_OFF", true},
    {kLink, 13, "KEV_DL_LINK_ON", true},
    {kLink, 14, "KEV_DL_PROTO_ATTACHED", true},
    {kLink, 15, "KEV_DL_PROTO_DETACHED", true},
    {kLink, 16, "KEV_DL_LINK_ADDRESS_CHANGED", false},
    {kLink, 17, "KEV_DL_WAKEFLAGS_CHANGED", false},
    {kLink, 18, "KEV_DL_IF_IDLE_ROUTE_REFCNT", false},
    {kLink, 19, "KEV_DL_IFCAP_CHANGED", false},
    {kLink, 20, "KEV_DL_LINK_QUALITY_METRIC_CHANGED", false},
    {kLink, 21, "KEV_DL_NODE_PRESENCE", false},
    {kLink, 22, "KEV_DL_NODE_ABSENCE", false},
    {kLink, 23, "KEV_DL_PRIMARY_ELECTED", false},
    {kLink, 24, "KEV_DL_ISSUES", false},
    {kLink, 25, "KEV_DL_IFDELEGATE_CHANGED", false},
    {kLink, 26, "KEV_DL_AWDL_RESTRICTED", false},
    {kLink, 27, "KEV_DL_AWDL_UNRESTRICTED", false},
    {kLink, 28, "KEV_DL_RRC_STATE_CHANGED", false},
    {kLink, 29, "KEV_DL_QOS_MODE_CHANGED", false},
    {kLink, 30, "KEV_DL_LOW_POWER_MODE_CHANGED", false},
    {kInet6, 1, "KEV_INET6_NEW_USER_ADDR", true},
    {kInet6, 2, "KEV_INET6_CHANGED_ADDR", true},
    {kInet6, 3, "KEV_INET6_ADDR_DELETED", true},
    {kInet6, 4, "KEV_INET6_NEW_LL_ADDR", true},
    {kInet6, 5, "KEV_INET6_NEW_RTADV_ADDR", true},
    {kInet6, 6, "KEV_INET6_DEFROUTER", false},
    {kInet6, 7, "KEV_INET6_REQUEST_NAT64_PREFIX", false},
    {kNeighbour, 1, "KEV_ND6_RA", false},
    {kNeighbour, 2, "KEV_ND6_NDFAILURE", false},
    {kNeighbour, 3, "KEV_ND6_NDALIVE", false},
    {kNeighbour, 4, "KEV_ND6_DAD_FAILURE", true},
    {kNeighbour, 5, "KEV_ND6_DAD_SUCCESS", true},
    {kNeighbour, 6, "KEV_ND6_ADDR_DETACHED", true},
    {kNeighbour, 7, "KEV_ND6_ADDR_DEPRECATED", true},
    {kNeighbour, 8, "KEV_ND6_ADDR_EXPIRED", true},
    {kNeighbour, 9, "KEV_ND6_RTR_EXPIRED", false},
    {kNeighbour, 10, "KEV_ND6_PFX_EXPIRED", true},
};

TEST(KernelEvents, EachNetworkEventIsNewsOnlyWhenItMayChangeTheAddresses) {
  for (const Code& code : kCodes) {
    EXPECT_EQ(kernelEventConcernsAddresses(code.subclass, code.code), code.news) << code.name;
    EXPECT_EQ(concern(network(code.subclass, code.code)), code.news) << code.name;
    // Whatever comes first, news is news.
    EXPECT_EQ(concern(joined({network(kLink, 20), network(code.subclass, code.code)})), code.news) << code.name;
  }
  // Codes beyond those the headers know, and code 0.
  for (uint32_t subclass : {kInet, kLink, kInet6, kNeighbour}) {
    for (uint32_t code : {0u, 31u, 0xffffffffu}) {
      EXPECT_FALSE(concern(network(subclass, code))) << subclass << "/" << code;
    }
  }
}

TEST(KernelEvents, OtherSubclassesVendorsAndClassesAreNotNews) {
  // Network policy, socket, NECP, net agent, log, net event, MPTCP, IPsec,
  // power; then numbers no header has.
  for (uint32_t subclass : {0u, 3u, 4u, 5u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 99u}) {
    for (uint32_t code = 0; code <= 12; ++code) {
      EXPECT_FALSE(concern(network(subclass, code))) << subclass << "/" << code;
    }
  }
  // An address added, said by another vendor (third parties' codes start
  // at 1000) or in another class (IOKit 2, system 3, IEEE 802.11 6).
  EXPECT_FALSE(concern(event(1000, kNetwork, kInet, 1)));
  EXPECT_FALSE(concern(event(0, kNetwork, kInet, 1)));
  for (uint32_t eventClass : {0u, 2u, 3u, 6u}) {
    EXPECT_FALSE(concern(event(kApple, eventClass, kInet, 1))) << eventClass;
    EXPECT_FALSE(concern(event(kApple, eventClass, kInet6, 1))) << eventClass;
  }
}

TEST(KernelEvents, BytesThatCannotBeReadWholeAreNews) {
  EXPECT_FALSE(concern({})) << "nothing read";
  const Bytes quiet = network(kLink, 20);
  // A header cut short, alone or after a whole message.
  for (size_t size = 1; size < kKernelEventHeaderSize; ++size) {
    const Bytes cut(quiet.begin(), quiet.begin() + long(size));
    EXPECT_TRUE(concern(cut)) << size << " bytes";
    EXPECT_TRUE(concern(joined({quiet, cut}))) << "a whole message, then " << size << " bytes";
  }
  // A total_size that cannot be stepped over: 0 (which must not loop), or
  // less than the header.
  for (uint32_t totalSize : {0u, 1u, 4u, 23u}) {
    Bytes bad = quiet;
    put32(bad, 0, totalSize);
    EXPECT_TRUE(concern(bad)) << "total_size " << totalSize;
    EXPECT_TRUE(concern(joined({quiet, bad}))) << "total_size " << totalSize << " second";
    // Stepping over it would land on a whole message that is not news.
    Bytes stub(totalSize >= 4 ? totalSize : 4, 0);
    put32(stub, 0, totalSize);
    if (totalSize >= 4) {
      EXPECT_TRUE(concern(joined({stub, quiet}))) << "total_size " << totalSize << ", then a message";
    }
  }
  // A total_size past the read: the message was cut short.
  Bytes longer = quiet;
  put32(longer, 0, uint32_t(quiet.size() + 1));
  EXPECT_TRUE(concern(longer));
  put32(longer, 0, 0xffffffffu);
  EXPECT_TRUE(concern(longer));
  const Bytes cutData(quiet.begin(), quiet.end() - 1);
  EXPECT_TRUE(concern(cutData));
  // After a whole message, what counts is what is left of the read, not
  // its whole size (which the cut message's total_size fits within).
  put32(longer, 0, uint32_t(quiet.size() + 1));
  EXPECT_TRUE(concern(joined({quiet, longer})));
  EXPECT_TRUE(concern(joined({quiet, cutData})));
  // The header alone, its total_size saying so, is whole.
  EXPECT_FALSE(concern(network(kLink, 20, 0)));
}

TEST(KernelEvents, SeveralMessagesInOneReadAreWalkedByTheirOwnSizes) {
  const Bytes quietLink = network(kLink, 20, 24);
  const Bytes router = network(kInet6, 6, 152);
  const Bytes otherVendor = event(1000, kNetwork, kInet, 1, 8);
  EXPECT_FALSE(concern(joined({quietLink, router, otherVendor, quietLink})));
  EXPECT_TRUE(concern(joined({quietLink, router, otherVendor, network(kInet, 3, 52)})));
  EXPECT_TRUE(concern(joined({otherVendor, network(kNeighbour, 7, 40), quietLink})));
  // A news code in the event data is not read as a header: sizes decide.
  Bytes data = network(kLink, 20, 24);
  put32(data, 24, kKernelEventHeaderSize);  // looks like a header ...
  put32(data, 28, kApple);
  put32(data, 32, kNetwork);
  put32(data, 36, kInet);
  put32(data, 44, 1);  // ... of an address added
  EXPECT_FALSE(concern(data));
  EXPECT_FALSE(concern(joined({data, quietLink})));
}

// A model of the kernel's receive buffer (bsd/kern/uipc_socket2.c:
// sbappendrecord refuses a record longer than sbspace, the least of the
// bytes left and the mbuf charge left; sballoc charges MSIZE per mbuf;
// sbreserve makes the charge's limit sb_efficiency (8 by default) times
// the bytes'). A message holds at most MSIZE less the mbuf's header. The
// rule must say "maybe lost" whenever the model dropped a message while
// the messages queued were all still to be read, whatever the mbuf size
// (256, or 512 on newer Apple silicon kernels), and must not for the few
// messages a network brings between two drainings.
TEST(KernelEvents, ALossIsAssumedWheneverTheBufferCouldHaveBeenFull) {
  for (size_t mbuf : {size_t(256), size_t(512)}) {
    for (size_t efficiency : {size_t(8), size_t(1)}) {
      for (size_t buffer : {size_t(8192), size_t(32768), size_t(65536), size_t(100000)}) {
        for (size_t messageBytes : {size_t(24), size_t(48), size_t(100), size_t(176), mbuf - 32}) {
          size_t bytes = 0, charge = 0, queued = 0;
          while (messageBytes <= std::min(buffer - bytes, efficiency * buffer - charge)) {
            bytes += messageBytes;
            charge += mbuf;
            ++queued;
          }
          // The next message is dropped: `queued` are read in the next draining.
          EXPECT_TRUE(kernelEventsMayHaveBeenLost(queued, buffer))
              << buffer << " bytes, messages of " << messageBytes << " in mbufs of " << mbuf << ", efficiency "
              << efficiency;
        }
        EXPECT_FALSE(kernelEventsMayHaveBeenLost(0, buffer));
        EXPECT_FALSE(kernelEventsMayHaveBeenLost(12, buffer));
      }
    }
  }
  // The threshold itself, for the kernel's default (32 KiB) and the
  // watch's own (64 KiB): 63 and 127 messages cannot have filled them.
  EXPECT_FALSE(kernelEventsMayHaveBeenLost(63, 32768));
  EXPECT_TRUE(kernelEventsMayHaveBeenLost(64, 32768));
  EXPECT_FALSE(kernelEventsMayHaveBeenLost(127, 65536));
  EXPECT_TRUE(kernelEventsMayHaveBeenLost(128, 65536));
  EXPECT_TRUE(kernelEventsMayHaveBeenLost(0, 0)) << "a buffer of unknown size";
}

}  // namespace
}  // namespace dorvane
