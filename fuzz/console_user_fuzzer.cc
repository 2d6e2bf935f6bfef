// Feeds arbitrary pipeline output to pickConsoleUser. Whatever it returns is
// empty or one whole field of the input: no white space in it, never the
// skipped name "root".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console_user.h"
#include "unicode.h"

namespace {

using dorvane::decodeRune;
using dorvane::isUnicodeSpace;

void check(bool property) {
  if (!property) __builtin_trap();
}

bool isSpaceAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  dorvane::DecodedRune decoded = decodeRune(text.substr(pos));
  return isUnicodeSpace(decoded.rune);
}

// Whether a white-space character or a line feed ends exactly at `pos`.
bool separatorEndsAt(std::string_view text, size_t pos) {
  if (text[pos - 1] == '\n') return true;
  for (size_t length = 1; length <= 4 && length <= pos; ++length) {
    dorvane::DecodedRune decoded = decodeRune(text.substr(pos - length));
    if (decoded.length == length && isUnicodeSpace(decoded.rune)) return true;
  }
  return false;
}

bool isWholeFieldAt(std::string_view text, size_t pos, size_t length) {
  const size_t end = pos + length;
  const bool startsField = pos == 0 || separatorEndsAt(text, pos);
  const bool endsField = end == text.size() || text[end] == '\n' || isSpaceAt(text, end);
  return startsField && endsField;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::string user = dorvane::pickConsoleUser(output);
  if (user.empty()) return 0;

  check(user != "root");
  for (size_t pos = 0; pos < user.size(); ++pos) check(!isSpaceAt(user, pos));

  bool found = false;
  for (size_t pos = output.find(user); pos != std::string_view::npos && !found;
       pos = output.find(user, pos + 1)) {
    found = isWholeFieldAt(output, pos, user.size());
  }
  check(found);
  return 0;
}
