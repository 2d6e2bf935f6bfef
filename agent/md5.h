// MD5 (RFC 1321) from the platform's crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dorvane {

using Md5Digest = std::array<uint8_t, 16>;

Md5Digest md5(std::string_view bytes);

}  // namespace dorvane
