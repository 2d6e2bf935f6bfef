// Names of rotated-away log files.
//
// When the log file "dorvane.log" is rotated, it is renamed to its stem, a
// hyphen, the UTC time of the rotation with milliseconds, and its extension:
//   "dorvane-2026-12-15T22-46-01.123.log"
// The parser accepts exactly that shape, also with ".gz" appended, and only
// when the time stamp names a real moment (month 01-12, a day that exists in
// that month, hour 00-23, minute and second 00-59, three digits of
// milliseconds), whatever the year's four digits. Both directions ignore
// the local time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

// What a compressed old file has appended to its name.
inline constexpr std::string_view kCompressedSuffix = ".gz";

// A log file's name split at its last dot: "dorvane.log" is stem "dorvane"
// and extension ".log". A name without a dot (or whose only dot leads) has
// an empty extension.
struct LogFileName {
  std::string stem;
  std::string extension;
};

LogFileName splitLogFileName(std::string_view fileName);

// The moment an old file's name gives, in whole milliseconds as the name
// writes it. Counted in milliseconds, every stamp from year 0000 to 9999
// fits with either C++ library. The system clock would not do: its span
// follows its resolution (nanoseconds in libstdc++, about 1678 to 2261;
// microseconds in libc++), so the same file would read as an old log on
// one system and be left alone on the other.
using OldLogStamp = std::chrono::sys_time<std::chrono::milliseconds>;

// The old-file name for a rotation at `when` (UTC).
// REQUIRES: `when` is in the years 0000 to 9999 (the name has four digits
// for the year).
std::string formatOldLogName(const LogFileName& log, OldLogStamp when);

// As above, for a reading of the system clock (what Env::now gives): whole
// milliseconds, rounded down.
inline std::string formatOldLogName(const LogFileName& log, std::chrono::system_clock::time_point when) {
  return formatOldLogName(log, std::chrono::floor<std::chrono::milliseconds>(when));
}

// The rotation time written in `name`, or nothing when `name` is not an
// old-file name of `log` ("<stem>-<stamp><ext>" or "<stem>-<stamp><ext>.gz").
std::optional<OldLogStamp> parseOldLogName(const LogFileName& log, std::string_view name);

}  // namespace dorvane
