// Reading what the Mac's kernel event socket (PF_SYSTEM, SYSPROTO_EVENT)
// says, to tell news of the machine's addresses and links from the rest of
// the network class's events.
//
// Plain code on plain bytes, so that it is tested on any system with
// messages built to the SDK's layout. Every message is one
// struct kern_event_msg (sys/kern_event.h), fields in host byte order:
//   0 u_int32_t total_size    // the whole message, header included
//   4 u_int32_t vendor_code   // KEV_VENDOR_APPLE (1)
//   8 u_int32_t kev_class     // KEV_NETWORK_CLASS (1)
//  12 u_int32_t kev_subclass  // net/net_kev.h: inet, data link, inet6, ...
//  16 u_int32_t id            // one sequence for all the kernel's events
//  20 u_int32_t event_code
//  24 event_data              // the event's own structure, not read here
// The macOS platform file checks these numbers against the SDK's headers
// where the build has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvane {

// The fixed part of every message (KEV_MSG_HEADER_SIZE).
inline constexpr size_t kKernelEventHeaderSize = 24;
// The events the watch asks for (sys/kern_event.h): Apple's own, of the
// network class, every subclass.
inline constexpr uint32_t kKernelEventVendorApple = 1;   // KEV_VENDOR_APPLE
inline constexpr uint32_t kKernelEventNetworkClass = 1;  // KEV_NETWORK_CLASS
inline constexpr uint32_t kKernelEventAnySubclass = 0;   // KEV_ANY_SUBCLASS
// The network class's subclasses that carry news of addresses and links
// (net/net_kev.h; the neighbour-discovery subclass is not in the SDK, its
// numbers are those of the kernel's own copy of that header).
inline constexpr uint32_t kKernelEventInetSubclass = 1;      // KEV_INET_SUBCLASS
inline constexpr uint32_t kKernelEventLinkSubclass = 2;      // KEV_DL_SUBCLASS
inline constexpr uint32_t kKernelEventInet6Subclass = 6;     // KEV_INET6_SUBCLASS
inline constexpr uint32_t kKernelEventNeighbourSubclass = 7;  // KEV_ND6_SUBCLASS

// Whether one event of the network class may change which addresses count:
//  - inet: an address added, changed or deleted (KEV_INET_NEW_ADDR,
//    _CHANGED_ADDR, _ADDR_DELETED), or its destination, broadcast address
//    or netmask set (_SIFDSTADDR, _SIFBRDADDR, _SIFNETMASK): those finish
//    an address given the old way (SIOCSIFADDR), which itself posts no
//    event; ARP collisions and routers' reachability are not news;
//  - data link: the interface's flags set (KEV_DL_SIFFLAGS: up or down),
//    it attached, detaching or detached, its carrier on or off
//    (_LINK_ON, _LINK_OFF), a protocol attached or detached
//    (_PROTO_ATTACHED, _PROTO_DETACHED); not its metrics, MTU, media,
//    multicast memberships (posted only for SIOCADDMULTI and
//    SIOCDELMULTI, which need root: ifioctl in xnu's bsd/net/if.c), link
//    quality, or the rest;
//  - inet6: an address added, usable at the end of duplicate-address
//    detection, or found a duplicate (KEV_INET6_NEW_USER_ADDR: the end of
//    the check is posted from nd6_dad_timer, a duplicate from
//    nd6_dad_duplicated, xnu's bsd/netinet6/nd6_nbr.c), changed, deleted,
//    a link-local address or an autoconfigured one appeared (_NEW_LL_ADDR,
//    _NEW_RTADV_ADDR); not default routers or NAT64;
//  - neighbour discovery: an address found a duplicate, detached,
//    deprecated, expired, or its prefix expired (KEV_ND6_DAD_FAILURE,
//    _ADDR_DETACHED, _ADDR_DEPRECATED, _ADDR_EXPIRED, _PFX_EXPIRED), and
//    _DAD_SUCCESS, which macOS 12 to 15 define but never post (the end of
//    a check comes as KEV_INET6_NEW_USER_ADDR); not router advertisements,
//    neighbours or routers.
// Kernel extensions can post Apple's network events too (ifnet_event, in
// xnu's bsd/net/dlil.c, passes on the vendor and class they give): such an
// event costs one reading of the addresses, nothing more.
bool kernelEventConcernsAddresses(uint32_t subclass, uint32_t eventCode);

// Whether the bytes of one read from a kernel event socket may concern the
// machine's addresses: true when any message in them is news of an address
// or a link (kernelEventConcernsAddresses) from Apple's network class.
// Messages from another vendor or class, or the network class's other
// events, are not. Messages are walked by their own total_size.
//
// Bytes that cannot be read whole are taken as news ("look again"): a
// header cut short, a total_size smaller than the header (0 included: it
// could not be stepped over), or one reaching past what was read (a read
// buffer too small cuts a message). Taking them as news costs one reading
// of the addresses; taking them as nothing could leave a new address
// unheard of until the next cycle.
bool kernelEventsConcernAddresses(const unsigned char* bytes, size_t size);

// The most a kernel event socket's receive buffer is charged for one
// message queued: every message is one mbuf, whose size (MSIZE) bounds
// both the message's bytes and the mbuf charge. That is 256 bytes on
// macOS 12 and 13 and on Intel Macs, 512 on Apple silicon from macOS 14
// on (xnu-10002 and later: bsd/sys/mbuf.h sets _MSIZE to 512 without
// CONFIG_MBUF_MCACHE, which config/MASTER.arm64.MacOSX leaves out).
inline constexpr size_t kKernelEventBufferCharge = 512;

// Whether messages may have been dropped for want of room, given how many
// messages one draining of the socket read and the size of its receive
// buffer (SO_RCVBUF as the kernel reports it). The kernel drops a message
// that does not fit without a word to the reader (kern_event.c,
// kev_post_msg: sbappendrecord fails and a system-wide counter grows;
// from macOS 15 a counter of the socket's own grows too,
// sb_update_no_space_stats in sbappendrecord_common, uipc_socket2.c, but
// no call reads it back to the socket's owner), and everything queued when it dropped one is read in the same
// draining. A message does not fit only when the buffer's bytes, or its
// mbufs' charge, are within one message of their limits (the charge's
// limit is eight times the bytes' by default, never less); either needs n
// messages queued with (n + 1) * 512 above the buffer's size. Fewer read
// since the last draining means nothing was lost; that many or more may
// mean a loss, and is news ("look again").
bool kernelEventsMayHaveBeenLost(size_t messagesRead, size_t receiveBufferBytes);

}  // namespace dorvane
