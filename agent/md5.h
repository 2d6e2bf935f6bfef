// MD5 (RFC 1321) from the platform's crypto library, and its hex form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorvane {

using Md5Digest = std::array<uint8_t, 16>;

// Defined in the platform file (platform.h): CommonCrypto on macOS,
// libcrypto elsewhere.
Md5Digest md5(std::string_view bytes);

// The digest as 32 lower-case hex digits.
std::string md5Hex(const Md5Digest& digest);

}  // namespace dorvane
