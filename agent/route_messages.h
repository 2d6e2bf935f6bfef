// Reading what a BSD routing socket (PF_ROUTE, as macOS has it) says, to
// tell news of the machine's addresses and links from the rest. On a Mac
// the rest is most of it: route additions and removals, and misses
// (RTM_MISS), which come in storms on recent macOS, some caused by the
// agent's own connections.
//
// Plain code on plain bytes, so that it is tested on any system with
// messages built to the documented layouts. Every routing message starts
// with the same four bytes (net/route.h's rt_msghdr, and if_msghdr and
// ifa_msghdr in net/if.h):
//   u_short msglen;  // the whole message, in bytes, in host byte order
//   u_char  version;
//   u_char  type;
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvane {

// The message types that concern addresses and links (net/route.h; the
// macOS platform file checks them against the system's header).
inline constexpr uint8_t kRouteMessageNewAddress = 0xc;     // RTM_NEWADDR
inline constexpr uint8_t kRouteMessageDeletedAddress = 0xd;  // RTM_DELADDR
inline constexpr uint8_t kRouteMessageLinkChanged = 0xe;     // RTM_IFINFO
// The four bytes every message starts with.
inline constexpr size_t kRouteMessageCommonHeaderSize = 4;

// Whether the bytes of one read from a routing socket may concern the
// machine's addresses: true when any message in them is news of an address
// (added or removed) or of a link (up, down). Messages are walked by their
// own lengths; the version byte is not looked at (the type's place is the
// same in every version).
//
// Bytes that cannot be walked are taken as news ("look again"): a header
// cut short, or a length too small to step over (0 to 3), which leaves
// unknown what follows it. Taking them as news costs one read of the
// addresses, which then show that nothing changed; taking them as nothing
// could leave a new address unheard of until the next cycle. A message
// longer than what was read (a read buffer too small cuts it) is judged by
// its type, which was read, and ends the walk.
bool routeMessagesConcernAddresses(const unsigned char* bytes, size_t size);

}  // namespace dorvane
