/*
 * Walks back-to-back routing messages, returning true at the first address or link change, or when
 * one is too short to parse.
 */
#include "route_messages.h"

#include <cstring>

namespace dorvane {

bool routeMessagesConcernAddresses(const unsigned char* bytes, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    if (size - offset < kRouteMessageCommonHeaderSize) return true;
    uint16_t length = 0;
    // Copied bytewise because offset may be misaligned for uint16_t.
    std::memcpy(&length, bytes + offset, sizeof length);
    switch (bytes[offset + 3]) {
      case kRouteMessageNewAddress:
      case kRouteMessageDeletedAddress:
      case kRouteMessageLinkChanged:
        return true;
      default:
        break;
    }
    // Without this, a zero length would leave offset unchanged and loop forever.
    if (length < kRouteMessageCommonHeaderSize) return true;
    offset += length;
  }
  return false;
}

}  // namespace dorvane
