/*
 * Walks the messages of one read by their own lengths, and answers yes at the first that concerns
 * addresses or cannot be read whole; the separate loss check works only from a message count and a
 * buffer size.
 */
#include "kernel_events.h"

#include <cstring>

namespace dorvane {
namespace {

// Copies the bytes because the offset need not be aligned for a uint32_t. The caller makes sure
// four bytes are there.
uint32_t wordAt(const unsigned char* bytes, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, bytes + offset, sizeof word);
  return word;
}

}  // namespace

bool kernelEventConcernsAddresses(uint32_t subclass, uint32_t eventCode) {
  switch (subclass) {
    case kKernelEventInetSubclass:
      // KEV_INET_NEW_ADDR .. KEV_INET_SIFNETMASK
      return eventCode >= 1 && eventCode <= 6;
    case kKernelEventLinkSubclass:
      // KEV_DL_SIFFLAGS; KEV_DL_IF_ATTACHED .. KEV_DL_PROTO_DETACHED
      return eventCode == 1 || (eventCode >= 9 && eventCode <= 15);
    case kKernelEventInet6Subclass:
      // KEV_INET6_NEW_USER_ADDR .. KEV_INET6_NEW_RTADV_ADDR
      return eventCode >= 1 && eventCode <= 5;
    case kKernelEventNeighbourSubclass:
      // KEV_ND6_DAD_FAILURE .. KEV_ND6_ADDR_EXPIRED; KEV_ND6_PFX_EXPIRED
      return (eventCode >= 4 && eventCode <= 8) || eventCode == 10;
    default:
      return false;
  }
}

bool kernelEventsConcernAddresses(const unsigned char* bytes, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    const size_t left = size - offset;
    if (left < kKernelEventHeaderSize) return true;
    const uint32_t totalSize = wordAt(bytes, offset);
    if (totalSize < kKernelEventHeaderSize || totalSize > left) return true;
    if (wordAt(bytes, offset + 4) == kKernelEventVendorApple && wordAt(bytes, offset + 8) == kKernelEventNetworkClass &&
        kernelEventConcernsAddresses(wordAt(bytes, offset + 12), wordAt(bytes, offset + 20))) {
      return true;
    }
    offset += totalSize;
  }
  return false;
}

bool kernelEventsMayHaveBeenLost(size_t messagesRead, size_t receiveBufferBytes) {
  // With a buffer of 8192 bytes, 15 messages give 16 * 512 = 8192, which is not above it; 16 give
  // 8704 and count as a possible loss.
  return (messagesRead + 1) * kKernelEventBufferCharge > receiveBufferBytes;
}

}  // namespace dorvane
