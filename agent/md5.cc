/*
 * Writes a digest as text, two digits per byte, high half first: 0x0a gives "0a".
 */
#include "md5.h"

namespace dorvane {

std::string md5Hex(const Md5Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace dorvane
