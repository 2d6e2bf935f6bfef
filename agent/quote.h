// Quoting of arbitrary bytes for messages, so that what a user typed shows
// up unambiguously in a single line of text.
//
// The result is enclosed in double quotes. Inside, '"' and '\\' are escaped
// with a backslash; printable code points (see isPrintable) stay as their
// UTF-8 bytes; alert, backspace, form feed, line feed, carriage return, tab
// and vertical tab become \a \b \f \n \r \t \v; other control characters
// below U+0020 and U+007F become \xNN; each byte that is not part of valid
// UTF-8 becomes \xNN; any other code point becomes \uNNNN, or \UNNNNNNNN
// above U+FFFF. Hexadecimal digits are lower case.
#pragma once

#include <string>
#include <string_view>

namespace dorvane {

std::string quoteString(std::string_view bytes);

}  // namespace dorvane
