/*
 * Checks parseCommandLine against a table of argument lists and expected results, with separate
 * tests for inputs that do not fit the table. The helpers ok, error and help build the rows, and
 * one parameterised body runs them all: it puts the program name in front, parses, and compares
 * status and text exactly. The parsed fields are compared only where parsing is expected to
 * succeed. The error and help texts end in kUsage, so they hold only for the program name the body
 * uses.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace dorvane {
namespace {

// Written out instead of taken from usageText, so that a change to the usage text fails here.
const std::string kUsage = "Usage of ./dorvane:\n  -d\tDebug\n";

// One row: arguments and what they must give. debug and versionBanners keep their defaults in
// error and help rows, where nothing reads them.
struct ParseCase {
  const char* what;
  std::vector<std::string> args;  // after the program name
  std::optional<int> exitStatus;
  std::string errorOutput;  // exact; empty when parsing succeeds
  bool debug = false;
  int versionBanners = 0;
};

// Names each case in test listings by what it shows.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.what; }

// Success means an empty exitStatus, not 0, which stands for a help request.
ParseCase ok(const char* what, std::vector<std::string> args, bool debug, int banners = 0) {
  return {what, std::move(args), std::nullopt, "", debug, banners};
}

ParseCase error(const char* what, std::vector<std::string> args, const std::string& message) {
  return {what, std::move(args), 2, message + "\n" + kUsage};
}

ParseCase help(const char* what, std::vector<std::string> args) {
  return {what, std::move(args), 0, kUsage};
}

class ParseCommandLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, Parses) {
  const ParseCase& c = GetParam();
  std::vector<std::string> argv{"./dorvane"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());

  const ParseResult result = parseCommandLine(argv);

  EXPECT_EQ(result.exitStatus, c.exitStatus) << c.what;
  EXPECT_EQ(result.errorOutput, c.errorOutput) << c.what;
  if (!c.exitStatus) {
    EXPECT_EQ(result.commandLine.debug, c.debug) << c.what;
    EXPECT_EQ(result.commandLine.versionBanners, c.versionBanners) << c.what;
  }
}

// The rows with two -d options end once with off and once with on, so neither "the first wins" nor
// "any on wins" would pass.
INSTANTIATE_TEST_SUITE_P(
    Switches, ParseCommandLineTest,
    testing::Values(
        ok("no arguments", {}, false),
        ok("-d", {"-d"}, true),
        ok("two hyphens", {"--d"}, true),
        ok("-d=false", {"-d=false"}, false),
        ok("--d=true", {"--d=true"}, true),
        ok("last -d wins", {"-d", "-d=false"}, false),
        ok("off then on", {"-d=0", "--d"}, true),
        ok("-vx", {"-vx"}, false, 1),
        ok("-vx twice", {"-vx", "-vx"}, false, 2),
        ok("-vx then -d", {"-vx", "-d"}, true, 1),
        ok("-d then -vx", {"-d", "-vx"}, true, 1)));

// The false spellings follow a plain -d because debug starts out false: "-d=0" alone would pass
// even if it wrote nothing. With -d first, the row passes only if the value really turns debug
// off.
INSTANTIATE_TEST_SUITE_P(
    BooleanSpellings, ParseCommandLineTest,
    testing::Values(ok("1", {"-d=1"}, true), ok("t", {"-d=t"}, true),
                    ok("T", {"-d=T"}, true), ok("TRUE", {"-d=TRUE"}, true),
                    ok("true", {"-d=true"}, true), ok("True", {"-d=True"}, true),
                    ok("0", {"-d", "-d=0"}, false), ok("f", {"-d", "-d=f"}, false),
                    ok("F", {"-d", "-d=F"}, false), ok("FALSE", {"-d", "-d=FALSE"}, false),
                    ok("false", {"-d", "-d=false"}, false),
                    ok("False", {"-d", "-d=False"}, false),
                    error("yes", {"-d=yes"}, R"(invalid boolean value "yes" for -d: parse error)"),
                    error("TrUe", {"-d=TrUe"}, R"(invalid boolean value "TrUe" for -d: parse error)"),
                    error("empty", {"-d="}, R"(invalid boolean value "" for -d: parse error)"),
                    error("2", {"--d=2"}, R"(invalid boolean value "2" for -d: parse error)"),
                    error("value split at the first equals sign", {"-d=true=1"},
                          R"(invalid boolean value "true=1" for -d: parse error)")));

// What stands after the end shows whether reading stopped: a "-d" there would turn debug on, and
// "-x" or "---d" would be an error. Counted words are the exception and still add up, so "-d --
// -vx -vx" gives debug on and a count of 2.
INSTANTIATE_TEST_SUITE_P(
    EndOfOptions, ParseCommandLineTest,
    testing::Values(
        ok("a word ends the options", {"run", "-d"}, false),
        ok("-vx still counted after a word", {"run", "-vx"}, false, 1),
        ok("-- ends the options", {"--", "-d"}, false),
        ok("-vx counted after --", {"-d", "--", "-vx", "-vx"}, true, 2),
        ok("a lone hyphen ends the options", {"-", "-d"}, false),
        ok("an empty argument ends the options", {"", "-d"}, false),
        ok("-vx does not end the options", {"-vx", "-d", "-vx"}, true, 2),
        ok("arguments after a word are not read", {"-d", "run", "-x", "---d"}, true),
        ok("a second -- after the end is ignored", {"--", "--", "-x"}, false)));

// An undefined option is reported with one hyphen and without its value, so "--x=1" gives "-x"; a
// syntax error shows the argument whole. "-vx=1" is not exactly the counted word, so it is read as
// the option "vx", which no row has.
INSTANTIATE_TEST_SUITE_P(
    HelpAndErrors, ParseCommandLineTest,
    testing::Values(
        help("-h", {"-h"}), help("--help", {"--help"}), help("-help", {"-help"}),
        help("--h", {"--h"}), help("-h=1", {"-h=1"}), help("-help=x", {"-help=x"}),
        help("help after valid options", {"-d", "-vx", "-h"}),
        error("-x", {"-x"}, "flag provided but not defined: -x"),
        error("value left out of the name", {"--x=1"}, "flag provided but not defined: -x"),
        error("-vx with a value is not the switch", {"-vx=1"},
              "flag provided but not defined: -vx"),
        error("--vx is not the switch", {"--vx"}, "flag provided but not defined: -vx"),
        error("-D is another option", {"-D"}, "flag provided but not defined: -D"),
        error("-debug is another option", {"-debug"}, "flag provided but not defined: -debug"),
        error("error after -d", {"-d", "-x"}, "flag provided but not defined: -x"),
        error("only the first error", {"-x", "-y"}, "flag provided but not defined: -x"),
        error("error before help", {"-x", "-h"}, "flag provided but not defined: -x"),
        help("help before error", {"-h", "-x"}),
        error("three hyphens", {"---d"}, "bad flag syntax: ---d"),
        error("name starts with =", {"-=x"}, "bad flag syntax: -=x"),
        error("two hyphens then =", {"--=x"}, "bad flag syntax: --=x"),
        error("lone =", {"-="}, "bad flag syntax: -=")));

// The bad value is shown quoted, so that odd bytes cannot garble the message.
TEST(ParseCommandLine, QuotesTheRejectedValue) {
  const std::string value =
      "\"q\"\\\t\x01\x7f\xff"      // quote, backslash, tab, control, DEL, invalid UTF-8
      "\xc2\xa0\xc3\xa9"           // U+00A0 (a non-printable space), é
      "\xe2\x80\x8b"               // U+200B zero width space (format)
      "\xf0\x9f\x98\x80"           // emoji
      "\xee\x80\x80"               // U+E000 private use
      "\xf4\x8f\xbf\xbf";          // U+10FFFF
  const ParseResult result = parseCommandLine({"./dorvane", "-d=" + value});

  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.errorOutput,
            "invalid boolean value "
            "\"\\\"q\\\"\\\\\\t\\x01\\x7f\\xff\\u00a0\xc3\xa9\\u200b\xf0\x9f\x98\x80"
            "\\ue000\\U0010ffff\""
            " for -d: parse error\n" +
                kUsage);
}

TEST(ParseCommandLine, UsageNamesTheProgramAsGiven) {
  const ParseResult result = parseCommandLine({"/opt/kestrow/bin/dorvane", "-help"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorOutput, "Usage of /opt/kestrow/bin/dorvane:\n  -d\tDebug\n");
}

// With no argv[0] there are no arguments to read either, so parsing succeeds with the defaults.
TEST(ParseCommandLine, EmptyArgumentVector) {
  const ParseResult result = parseCommandLine({});
  EXPECT_FALSE(result.exitStatus);
  EXPECT_FALSE(result.commandLine.debug);
  EXPECT_EQ(result.commandLine.versionBanners, 0);
  EXPECT_EQ(usageText(""), "Usage of :\n  -d\tDebug\n");
}

// The first string would count as a banner if it were read; the count of 0 shows that it was
// skipped.
TEST(ParseCommandLine, ProgramNameIsNotAnArgument) {
  const ParseResult result = parseCommandLine({"-vx", "-d"});
  EXPECT_FALSE(result.exitStatus);
  EXPECT_TRUE(result.commandLine.debug);
  EXPECT_EQ(result.commandLine.versionBanners, 0);
}

}  // namespace
}  // namespace dorvane
