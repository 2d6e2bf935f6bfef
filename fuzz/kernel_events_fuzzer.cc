// Feeds arbitrary bytes, as one read from a kernel event socket, to
// kernelEventsConcernAddresses. The sanitizers catch any read outside them;
// the properties are those of a walk over messages that carry their own
// size:
//  - nothing read is not news; a first header cut short, or a first
//    total_size below the header's or past the read, is news; a whole first
//    message that is news of addresses makes the read news, whatever
//    follows;
//  - a whole message that is not news, put in front, changes nothing;
//  - a message of news put in front makes it news.
// And of kernelEventsMayHaveBeenLost, with counts taken from the bytes:
// more messages, or a smaller buffer, never turn a possible loss into none.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel_events.h"

namespace {

void check(bool property) {
  if (!property) __builtin_trap();
}

uint32_t wordAt(const uint8_t* data, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, data + offset, sizeof word);
  return word;
}

// A whole message of Apple's network class, `subclass` and `code`, with
// 8 bytes of data, then the fuzzer's bytes.
std::vector<unsigned char> withMessageInFront(uint32_t subclass, uint32_t code, const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(dorvane::kKernelEventHeaderSize + 8, 0);
  const uint32_t header[6] = {uint32_t(bytes.size()), dorvane::kKernelEventVendorApple,
                              dorvane::kKernelEventNetworkClass, subclass, 1, code};
  std::memcpy(bytes.data(), header, sizeof header);
  bytes.insert(bytes.end(), data, data + size);
  return bytes;
}

bool concern(const std::vector<unsigned char>& bytes) {
  return dorvane::kernelEventsConcernAddresses(bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool news = dorvane::kernelEventsConcernAddresses(data, size);
  if (size == 0) check(!news);
  if (size > 0 && size < dorvane::kKernelEventHeaderSize) check(news);
  if (size >= dorvane::kKernelEventHeaderSize) {
    const uint32_t totalSize = wordAt(data, 0);
    if (totalSize < dorvane::kKernelEventHeaderSize || totalSize > size) check(news);
    if (totalSize >= dorvane::kKernelEventHeaderSize && totalSize <= size &&
        wordAt(data, 4) == dorvane::kKernelEventVendorApple && wordAt(data, 8) == dorvane::kKernelEventNetworkClass &&
        dorvane::kernelEventConcernsAddresses(wordAt(data, 12), wordAt(data, 20))) {
      check(news);
    }
  }
  // Link quality changed; a default router seen; then an address deleted.
  check(concern(withMessageInFront(dorvane::kKernelEventLinkSubclass, 20, data, size)) == news);
  check(concern(withMessageInFront(dorvane::kKernelEventInet6Subclass, 6, data, size)) == news);
  check(concern(withMessageInFront(dorvane::kKernelEventInetSubclass, 3, data, size)));

  if (size >= 8) {
    const size_t messages = wordAt(data, 0) % 100000, buffer = wordAt(data, 4);
    if (dorvane::kernelEventsMayHaveBeenLost(messages, buffer)) {
      check(dorvane::kernelEventsMayHaveBeenLost(messages + 1, buffer));
      if (buffer > 0) check(dorvane::kernelEventsMayHaveBeenLost(messages, buffer - 1));
    }
  }
  return 0;
}
