#include "old_log_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ratio>
#include <string>
#include <type_traits>

namespace dorvane {
namespace {

using std::chrono::milliseconds;

const LogFileName kLog{"dorvane", ".log"};

// Moments are given as milliseconds since 1970 (UTC), checked against an
// independent calendar library when the tables were written.
Env::TimePoint at(int64_t millisecondsSinceEpoch) {
  return Env::TimePoint(milliseconds(millisecondsSinceEpoch));
}

TEST(SplitLogFileName, SplitsAtTheLastDot) {
  struct Case {
    const char* fileName;
    const char* stem;
    const char* extension;
  };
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
  Env::TimePoint when = at(1797374761123) + std::chrono::microseconds(999);
  EXPECT_EQ(formatOldLogName(kLog, when), "dorvane-2026-12-15T22-46-01.123.log");
}

TEST(ParseOldLogName, AcceptsOnlyWellFormedStampsOfThisLog) {
  struct Case {
    const char* name;
    std::optional<int64_t> millisecondsSinceEpoch;
  };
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
    std::optional<Env::TimePoint> parsed = parseOldLogName(kLog, c.name);
    if (c.millisecondsSinceEpoch) {
      ASSERT_TRUE(parsed.has_value()) << c.name;
      EXPECT_EQ(*parsed, at(*c.millisecondsSinceEpoch)) << c.name;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.name;
    }
  }
}

TEST(ParseOldLogName, StampsOutsideTheClocksSpanDoNotRead) {
  struct Case {
    const char* name;
    bool insideNanosecondSpan;
  };
  const Case cases[] = {
      {"dorvane-0000-01-01T00-00-00.000.log", false},
      {"dorvane-1677-09-21T00-12-43.145.log", false},
      {"dorvane-1677-09-21T00-12-43.146.log", true},
      {"dorvane-2262-04-11T23-47-16.854.log", true},
      {"dorvane-2262-04-11T23-47-16.855.log", false},
      {"dorvane-9999-12-31T23-59-59.999.log", false},
  };
  constexpr bool kNanosecondClock = std::is_same_v<Env::TimePoint::period, std::nano>;
  for (const Case& c : cases) {
    std::optional<Env::TimePoint> parsed = parseOldLogName(kLog, c.name);
    // Whatever the clock's span, a stamp that reads names its own moment.
    if (parsed) {
      EXPECT_EQ(formatOldLogName(kLog, *parsed), c.name);
    }
    if (kNanosecondClock) {
      EXPECT_EQ(parsed.has_value(), c.insideNanosecondSpan) << c.name;
    }
  }
}

TEST(ParseOldLogName, ReadsBackEveryFormattedName) {
  // Steps of a prime number of milliseconds walk across leap days, month
  // ends and every hour/minute/second/millisecond field value.
  const int64_t start = -2208988800000;   // 1900-01-01
  const int64_t end = 7258118400000;      // 2200-01-01
  const int64_t step = 86400000LL * 7 + 3600000LL * 5 + 60000LL * 7 + 1000LL * 13 + 7;
  for (int64_t ms = start; ms < end; ms += step) {
    const std::string name = formatOldLogName(kLog, at(ms));
    std::optional<Env::TimePoint> parsed = parseOldLogName(kLog, name);
    ASSERT_TRUE(parsed.has_value()) << name;
    ASSERT_EQ(*parsed, at(ms)) << name;
    ASSERT_EQ(parseOldLogName(kLog, name + ".gz"), parsed) << name;
  }
}

TEST(ParseOldLogName, WorksForOtherStemsAndExtensions) {
  const LogFileName noExtension{"agent", ""};
  EXPECT_TRUE(parseOldLogName(noExtension, "agent-2026-12-15T22-46-01.123"));
  EXPECT_TRUE(parseOldLogName(noExtension, "agent-2026-12-15T22-46-01.123.gz"));
  EXPECT_FALSE(parseOldLogName(noExtension, "agent-2026-12-15T22-46-01.123.log"));
  const LogFileName dotted{"my.agent", ".txt"};
  EXPECT_EQ(formatOldLogName(dotted, at(0)), "my.agent-1970-01-01T00-00-00.000.txt");
  EXPECT_TRUE(parseOldLogName(dotted, "my.agent-1970-01-01T00-00-00.000.txt"));
}

}  // namespace
}  // namespace dorvane
