// Feeds arbitrary bytes, as one read from a routing socket, to
// routeMessagesConcernAddresses. The sanitizers catch any read outside
// them; the properties are those of a walk over length-prefixed messages:
//  - a read whose first message is news of an address or a link is news,
//    whatever follows; a first header cut short is news; nothing is not;
//  - a whole message that is not news, put in front, changes nothing;
//  - a message of news put in front makes it news.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "route_messages.h"

namespace {

void check(bool property) {
  if (!property) __builtin_trap();
}

bool concern(const std::vector<unsigned char>& bytes) {
  return dorvane::routeMessagesConcernAddresses(bytes.data(), bytes.size());
}

// A message of `type` with a 12-byte body, length in host byte order.
std::vector<unsigned char> withMessageInFront(uint8_t type, const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(16, 0);
  const uint16_t length = 16;
  std::memcpy(bytes.data(), &length, sizeof length);
  bytes[2] = 5;
  bytes[3] = type;
  bytes.insert(bytes.end(), data, data + size);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool news = dorvane::routeMessagesConcernAddresses(data, size);
  if (size == 0) check(!news);
  if (size > 0 && size < dorvane::kRouteMessageCommonHeaderSize) check(news);
  if (size >= dorvane::kRouteMessageCommonHeaderSize &&
      (data[3] == dorvane::kRouteMessageNewAddress || data[3] == dorvane::kRouteMessageDeletedAddress ||
       data[3] == dorvane::kRouteMessageLinkChanged)) {
    check(news);
  }
  const uint8_t kMiss = 0x7, kAdd = 0x1;
  check(concern(withMessageInFront(kMiss, data, size)) == news);
  check(concern(withMessageInFront(kAdd, data, size)) == news);
  check(concern(withMessageInFront(dorvane::kRouteMessageNewAddress, data, size)));
  return 0;
}
