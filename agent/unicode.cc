#include "unicode.h"

#include <algorithm>
#include <iterator>

namespace dorvane {

DecodedRune decodeRune(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const DecodedRune invalid{kReplacementChar, 1};
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length;
  char32_t rune;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;  // stray continuation byte, C0/C1 overlong lead, or F5..FF
  }
  if (bytes.size() < length) return invalid;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, length};
}

bool isUnicodeSpace(char32_t rune) {
  switch (rune) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

}  // namespace dorvane

namespace dorvane {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;  // inclusive
};

constexpr RuneRange kPrintableRanges[] = {
#include "unicode_printable_table.inc"
};

constexpr bool isSortedAndDisjoint(const RuneRange* begin, const RuneRange* end) {
  for (const RuneRange* range = begin; range != end; ++range) {
    if (range->first > range->last) return false;
    if (range != begin && (range - 1)->last >= range->first) return false;
  }
  return true;
}
static_assert(isSortedAndDisjoint(std::begin(kPrintableRanges), std::end(kPrintableRanges)),
              "the binary search needs sorted, disjoint ranges");

}  // namespace

bool isPrintable(char32_t rune) {
  // The first range whose end is not below `rune` is the only one that can hold it.
  const auto it = std::lower_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), rune,
      [](const RuneRange& range, char32_t value) { return range.last < value; });
  return it != std::end(kPrintableRanges) && it->first <= rune;
}

}  // namespace dorvane
