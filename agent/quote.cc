/*
 * Walks the input one decoded sequence at a time and appends the text for each to a single output
 * string. quoteString tells a broken byte from a code point; appendEscapedRune picks the form for
 * a code point, and both write their digits through appendHex.
 */
#include "quote.h"

#include "unicode.h"

namespace dorvane {
namespace {

// Highest digit first, padded with zeros: 0x85 in 4 digits takes shifts 12, 8, 4, 0 and gives
// 0085.
void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

void appendEscapedRune(std::string& out, char32_t rune, std::string_view encoded) {
  if (rune == '"' || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  // Comes after the quote and backslash, which are printable too and would otherwise go out bare.
  if (isPrintable(rune)) {
    out += encoded;
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < 0x20 || rune == 0x7F) {
    out += "\\x";
    appendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHex(out, rune, 4);
  } else {
    out += "\\U";
    appendHex(out, rune, 8);
  }
}

}  // namespace

std::string quoteString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    const DecodedRune decoded = decodeRune(bytes);
    // A one-byte U+FFFD is a byte that starts no valid sequence; a genuine
    // U+FFFD in the input takes three bytes and is printed as it stands.
    if (decoded.rune == kReplacementChar && decoded.length == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes.front()), 2);
    } else {
      appendEscapedRune(out, decoded.rune, bytes.substr(0, decoded.length));
    }
    bytes.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

}  // namespace dorvane
