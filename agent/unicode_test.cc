#include "unicode.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace dorvane {
namespace {

struct DecodeCase {
  std::string bytes;
  char32_t rune;
  size_t length;
};

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) text += {'\\', 'x', digits[b >> 4], digits[b & 15]};
  return text;
}

TEST(DecodeRuneTest, DecodesValidSequences) {
  const DecodeCase cases[] = {
      {std::string(1, '\0'), 0, 1},
      {"A", 'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD is three bytes long
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Only the first code point is decoded.
      {"AB", 'A', 1},
      {"\xC3\xA9\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80!", 0x1F600, 4},
  };
  for (const DecodeCase& c : cases) {
    DecodedRune decoded = decodeRune(c.bytes);
    EXPECT_EQ(decoded.rune, c.rune) << hex(c.bytes);
    EXPECT_EQ(decoded.length, c.length) << hex(c.bytes);
  }
}

TEST(DecodeRuneTest, InvalidSequencesGiveOneReplacementByte) {
  const std::string cases[] = {
      // Overlong forms.
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",
      // Surrogates.
      "\xED\xA0\x80", "\xED\xBF\xBF",
      // Past U+10FFFF.
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFE", "\xFF",
      // Truncated.
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF0",
      // Continuation byte missing or out of place.
      "\xC3" "A", "\xE2\x82" "A", "\xE2" "A\x82", "\xF0\x9F\x98" "A", "\xC3\xC3\xA9",
      // Stray continuation bytes.
      "\x80", "\xBF", "\x80\x80",
  };
  for (const std::string& bytes : cases) {
    DecodedRune decoded = decodeRune(bytes);
    EXPECT_EQ(decoded.rune, kReplacementChar) << hex(bytes);
    EXPECT_EQ(decoded.length, 1u) << hex(bytes);
  }
}

TEST(DecodeRuneTest, ResynchronisesAfterBadBytes) {
  std::string_view text = "a\xE2\x82" "b\xC3\xA9\xFF";
  std::u32string runes;
  while (!text.empty()) {
    DecodedRune decoded = decodeRune(text);
    runes += decoded.rune;
    text.remove_prefix(decoded.length);
  }
  EXPECT_EQ(runes, (std::u32string{'a', kReplacementChar, kReplacementChar, 'b', 0xE9, kReplacementChar}));
}

TEST(IsUnicodeSpaceTest, MatchesTheWhiteSpaceSet) {
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,
                             0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                             0x3000};
  for (char32_t rune : spaces) EXPECT_TRUE(isUnicodeSpace(rune)) << std::hex << static_cast<uint32_t>(rune);

  const char32_t others[] = {0,      0x08,   0x0E,   0x1C,   0x1F,   '!',    'a',    0x7F,
                             0x84,   0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF,
                             0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF,
                             0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
  for (char32_t rune : others) EXPECT_FALSE(isUnicodeSpace(rune)) << std::hex << static_cast<uint32_t>(rune);
}

}  // namespace
}  // namespace dorvane
