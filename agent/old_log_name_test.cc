/*
 * Checks the splitting, writing and reading of old log names against tables of fixed names and
 * moments, then writing and reading against each other in round trips. The helpers `at` and
 * `stamp` turn millisecond counts into the two time types the formatter accepts. Parsed moments
 * are compared in whole milliseconds, so years beyond a nanosecond clock's span can be tested too.
 */
#include "old_log_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dorvane {
namespace {

using std::chrono::milliseconds;
using ClockTime = std::chrono::system_clock::time_point;  // what Env::now gives

const LogFileName kLog{"dorvane", ".log"};

// Moments are given as milliseconds since 1970 (UTC), checked against an
// independent calendar library when the tables were written.
ClockTime at(int64_t millisecondsSinceEpoch) { return ClockTime(milliseconds(millisecondsSinceEpoch)); }
// Builds the stamp directly: a detour through ClockTime would overflow for year 0000 or 9999 where
// the system clock counts nanoseconds.
OldLogStamp stamp(int64_t millisecondsSinceEpoch) { return OldLogStamp(milliseconds(millisecondsSinceEpoch)); }

TEST(SplitLogFileName, SplitsAtTheLastDot) {
  struct Case {
    const char* fileName;
    const char* stem;
    const char* extension;
  };
  // The last two rows have no dot to split at: in ".log" the dot leads, so the whole name becomes
  // the stem.
  const Case cases[] = {
      {"dorvane.log", "dorvane", ".log"},
      {"agent.v2.log", "agent.v2", ".log"},
      {"dorvane", "dorvane", ""},
      {".log", ".log", ""},
  };
  for (const Case& c : cases) {
    LogFileName split = splitLogFileName(c.fileName);
    EXPECT_EQ(split.stem, c.stem) << c.fileName;
    EXPECT_EQ(split.extension, c.extension) << c.fileName;
  }
}

TEST(FormatOldLogName, WritesUtcStampWithMilliseconds) {
  struct Case {
    int64_t millisecondsSinceEpoch;
    const char* name;
  };
  // The -1 row lies before 1970, where rounding toward zero instead of down would give the wrong
  // day.
  const Case cases[] = {
      {1797374761123, "dorvane-2026-12-15T22-46-01.123.log"},
      {0, "dorvane-1970-01-01T00-00-00.000.log"},
      {951782400000, "dorvane-2000-02-29T00-00-00.000.log"},
      {1704067199999, "dorvane-2023-12-31T23-59-59.999.log"},
      {-1, "dorvane-1969-12-31T23-59-59.999.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatOldLogName(kLog, at(c.millisecondsSinceEpoch)), c.name);
  }
}

TEST(FormatOldLogName, DropsFractionsBelowAMillisecond) {
  // Makes 123.999 ms, which must be written as .123 and not rounded up to .124.
  ClockTime when = at(1797374761123) + std::chrono::microseconds(999);
  EXPECT_EQ(formatOldLogName(kLog, when), "dorvane-2026-12-15T22-46-01.123.log");
}

TEST(ParseOldLogName, AcceptsOnlyWellFormedStampsOfThisLog) {
  struct Case {
    const char* name;
    // Empty for a name that must be refused.
    std::optional<int64_t> millisecondsSinceEpoch;
  };
  // 1900 is no leap year (divisible by 100 but not by 400), while 2000 is, so February 29 is
  // refused in one and read in the other. The "+1" row would pass with a number parser that takes
  // signs, and the ".gz.gz" row shows that just one suffix is removed.
  const Case cases[] = {
      {"dorvane-2026-12-15T22-46-01.123.log", 1797374761123},
      {"dorvane-2026-12-15T22-46-01.123.log.gz", 1797374761123},
      {"dorvane-2024-02-29T12-00-00.000.log", 1709208000000},
      {"dorvane-2000-02-29T00-00-00.000.log", 951782400000},
      {"dorvane-1970-01-01T00-00-00.000.log", 0},
      {"dorvane-2023-12-31T23-59-59.999.log", 1704067199999},
      // Calendar errors.
      {"dorvane-2023-02-29T12-00-00.000.log", std::nullopt},
      {"dorvane-1900-02-29T12-00-00.000.log", std::nullopt},
      {"dorvane-2026-04-31T12-00-00.000.log", std::nullopt},
      {"dorvane-2026-13-01T12-00-00.000.log", std::nullopt},
      {"dorvane-2026-00-01T12-00-00.000.log", std::nullopt},
      {"dorvane-2026-01-00T12-00-00.000.log", std::nullopt},
      {"dorvane-2026-01-32T12-00-00.000.log", std::nullopt},
      {"dorvane-2026-12-15T24-00-00.000.log", std::nullopt},
      {"dorvane-2026-12-15T22-60-00.000.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-60.000.log", std::nullopt},
      // Shape errors.
      {"dorvane-2026-12-15T22-46-01.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.1234.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.12.log", std::nullopt},
      {"dorvane-26-12-15T22-46-01.123.log", std::nullopt},
      {"dorvane-02026-12-15T22-46-01.123.log", std::nullopt},
      {"dorvane-2026-1-15T22-46-01.123.log", std::nullopt},
      {"dorvane-2026-12-15 22-46-01.123.log", std::nullopt},
      {"dorvane-2026-12-15T22:46:01.123.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-01,123.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-+1.123.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.123.log.gz.gz", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.123.log.bak", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.123x.log", std::nullopt},
      {"xdorvane-2026-12-15T22-46-01.123.log", std::nullopt},
      {"dorvane_2026-12-15T22-46-01.123.log", std::nullopt},
      {"other-2026-12-15T22-46-01.123.log", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.123.txt", std::nullopt},
      {"dorvane-2026-12-15T22-46-01.123", std::nullopt},
      {"dorvane.log", std::nullopt},
      {"dorvane-.log", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<OldLogStamp> parsed = parseOldLogName(kLog, c.name);
    if (c.millisecondsSinceEpoch) {
      // ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value()) << c.name;
      EXPECT_EQ(*parsed, stamp(*c.millisecondsSinceEpoch)) << c.name;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.name;
    }
  }
}

// The same names read, as the same moments, whichever C++ library the
// agent is built with: libstdc++'s system clock counts nanoseconds and spans
// only about 1678 to 2261, libc++'s counts microseconds.
TEST(ParseOldLogName, EveryFourDigitYearReadsAsTheSameMoment) {
  struct Case {
    const char* name;
    int64_t millisecondsSinceEpoch;
  };
  // A signed 64-bit count of nanoseconds ends near 9223372036854.8 ms on either side of 1970, so
  // the 1677 and 2262 rows miss it by less than a millisecond.
  const Case cases[] = {
      {"dorvane-0000-01-01T00-00-00.000.log", -62167219200000},
      {"dorvane-1600-02-29T12-00-00.000.log", -11670955200000},
      {"dorvane-1677-09-21T00-12-43.145.log", -9223372036855},  // just before the nanosecond span
      {"dorvane-2262-04-11T23-47-16.855.log", 9223372036855},   // just after it
      {"dorvane-9999-12-31T23-59-59.999.log", 253402300799999},
  };
  for (const Case& c : cases) {
    std::optional<OldLogStamp> parsed = parseOldLogName(kLog, c.name);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(*parsed, stamp(c.millisecondsSinceEpoch)) << c.name;
    // The stamp goes back to the formatter as it is, so writing is checked for the same years
    // without the system clock.
    EXPECT_EQ(formatOldLogName(kLog, *parsed), c.name);
  }
}

TEST(ParseOldLogName, ReadsBackEveryFormattedName) {
  // Steps of a prime number of milliseconds walk across leap days, month
  // ends and every hour/minute/second/millisecond field value, from the
  // first four-digit year to the last.
  const int64_t start = -62167219200000;  // 0000-01-01
  // Exclusive, since the formatter takes years up to 9999 only.
  const int64_t end = 253402300800000;    // 10000-01-01
  // 29 days, 5 hours, 7 minutes, 13 seconds and 7 ms make 2524033007 ms, about 125,000 names over
  // the whole span. The LL matters: 86400000 * 29 alone exceeds a 32-bit int.
  const int64_t step = 86400000LL * 29 + 3600000LL * 5 + 60000LL * 7 + 1000LL * 13 + 7;
  for (int64_t ms = start; ms < end; ms += step) {
    const std::string name = formatOldLogName(kLog, stamp(ms));
    std::optional<OldLogStamp> parsed = parseOldLogName(kLog, name);
    // ASSERT ends the walk at the first bad name instead of reporting thousands.
    ASSERT_TRUE(parsed.has_value()) << name;
    ASSERT_EQ(*parsed, stamp(ms)) << name;
    // `parsed` holds a value here, so a refused ".gz" name fails this comparison too.
    ASSERT_EQ(parseOldLogName(kLog, name + ".gz"), parsed) << name;
  }
}

TEST(ParseOldLogName, WorksForOtherStemsAndExtensions) {
  // An empty extension matches the end of any name, so the ".log" name below is refused only by
  // the stamp parser, which finds text left after the milliseconds.
  const LogFileName noExtension{"agent", ""};
  EXPECT_TRUE(parseOldLogName(noExtension, "agent-2026-12-15T22-46-01.123"));
  EXPECT_TRUE(parseOldLogName(noExtension, "agent-2026-12-15T22-46-01.123.gz"));
  EXPECT_FALSE(parseOldLogName(noExtension, "agent-2026-12-15T22-46-01.123.log"));
  // The stem is compared as a whole, so a dot inside it has no effect on where the stamp begins.
  const LogFileName dotted{"my.agent", ".txt"};
  EXPECT_EQ(formatOldLogName(dotted, at(0)), "my.agent-1970-01-01T00-00-00.000.txt");
  EXPECT_TRUE(parseOldLogName(dotted, "my.agent-1970-01-01T00-00-00.000.txt"));
}

}  // namespace
}  // namespace dorvane
