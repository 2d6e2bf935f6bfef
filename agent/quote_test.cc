/*
 * Two parameterized suites: one compares quoteString's whole output with an expected text, the
 * other asks isPrintable about single code points. They belong together because quoteString keeps
 * or escapes a code point by isPrintable's answer, so a wrong range edge can fail rows in both.
 * Each row runs as a test of its own and shares no state with the others.
 */
#include "quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include <string>

#include "unicode.h"

namespace dorvane {
namespace {

struct QuoteCase {
  const char* what;
  // A std::string and not a C string, because the row of C0 controls begins with a NUL byte; its
  // explicit length of 5 keeps that byte and the four after it.
  std::string input;
  // The whole result, enclosing quotes included. Raw literals show escapes just as they are
  // output; rows whose UTF-8 bytes are kept need ordinary literals, where \xc3 is one byte and not
  // four characters.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QuoteCase; without it a failure would show the struct as raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.what; }

class QuoteStringTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteStringTest, Quotes) {
  EXPECT_EQ(quoteString(GetParam().input), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteStringTest,
    testing::Values(
        QuoteCase{"empty", "", R"("")"},
        QuoteCase{"plain ASCII with blank", "yes please", R"("yes please")"},
        QuoteCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"other C0 controls and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5),
                  R"("\x00\x01\x1b\x1f\x7f")"},
        QuoteCase{"invalid byte", "\xff", R"("\xff")"},
        QuoteCase{"stray continuation byte", "a\x80z", R"("a\x80z")"},
        QuoteCase{"overlong NUL, each byte escaped", "\xc0\x80", R"("\xc0\x80")"},
        QuoteCase{"truncated sequence then ASCII", "\xe2\x82z", R"("\xe2\x82z")"},
        QuoteCase{"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"genuine U+FFFD is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"C1 control", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"no-break space", "\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"soft hyphen (format)", "\xc2\xad", R"("\u00ad")"},
        QuoteCase{"letter with accent kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuoteCase{"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
        QuoteCase{"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
        QuoteCase{"zero width space (format)", "\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
        QuoteCase{"CJK kept", "\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
        QuoteCase{"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
        QuoteCase{"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"tag character (format)", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        QuoteCase{"mixed", "\"x\"\t\xff\xc3\xa9\x01", "\"\\\"x\\\"\\t\\xff\xc3\xa9\\x01\""}));

struct PrintableCase {
  // Wide enough for values above U+10FFFF, which lets the last row check that a number that is no
  // code point is not printable.
  char32_t rune;
  bool printable;
};

// The cast gives the stream a plain integer: from C++20 on, writing a char32_t to a char stream
// does not compile.
void PrintTo(const PrintableCase& c, std::ostream* out) {
  *out << "U+" << std::hex << std::uppercase << static_cast<uint32_t>(c.rune);
}

class IsPrintableTest : public testing::TestWithParam<PrintableCase> {};

TEST_P(IsPrintableTest, Classifies) {
  EXPECT_EQ(isPrintable(GetParam().rune), GetParam().printable)
      << std::hex << "U+" << static_cast<unsigned long>(GetParam().rune);
}

// Range edges of the table and one code point of each category that matters.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsPrintableTest,
    testing::Values(PrintableCase{0x0000, false},    // Cc, below the first range
                    PrintableCase{0x001F, false},    // Cc
                    PrintableCase{0x0020, true},     // the one printable space
                    PrintableCase{0x007E, true},     // Sm, end of ASCII range
                    PrintableCase{0x007F, false},    // Cc
                    PrintableCase{0x009F, false},    // Cc
                    PrintableCase{0x00A0, false},    // Zs
                    PrintableCase{0x00A1, true},     // Po
                    PrintableCase{0x00AD, false},    // Cf
                    PrintableCase{0x0301, true},     // Mn
                    PrintableCase{0x0378, false},    // Cn
                    PrintableCase{0x0660, true},     // Nd
                    PrintableCase{0x2028, false},    // Zl
                    PrintableCase{0x2029, false},    // Zp
                    PrintableCase{0x3000, false},    // Zs
                    PrintableCase{0xD800, false},    // Cs
                    PrintableCase{0xE000, false},    // Co
                    PrintableCase{0xFEFF, false},    // Cf
                    PrintableCase{0xFFFD, true},     // So
                    PrintableCase{0x1F600, true},    // So
                    PrintableCase{0x20000, true},    // Lo
                    PrintableCase{0xE01EF, true},    // Mn, end of the last range
                    PrintableCase{0xE01F0, false},   // Cn, after the last range
                    PrintableCase{0x10FFFF, false},  // Cn
                    PrintableCase{0x110000, false}));  // not a code point

}  // namespace
}  // namespace dorvane
