// Just enough Unicode for the agent: UTF-8 decoding that never fails (a bad
// byte decodes as U+FFFD, one byte long), white space as the Unicode White
// Space set has it, and printability for quoting text in messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace dorvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid or truncated sequence
  size_t length;  // bytes consumed, at least 1 for non-empty input
};

// Decodes the first code point of `bytes`, which must not be empty.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view bytes);

// Tab, line feed, vertical tab, form feed, carriage return, blank, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank;
// not control, format, private use, unassigned or other spaces.
bool isPrintable(char32_t rune);

}  // namespace dorvane
