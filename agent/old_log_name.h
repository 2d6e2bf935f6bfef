// Names of rotated-away log files.
//
// When the log file "dorvane.log" is rotated, it is renamed to its stem, a
// hyphen, the UTC time of the rotation with milliseconds, and its extension:
//   "dorvane-2026-12-15T22-46-01.123.log"
// The parser accepts exactly that shape, also with ".gz" appended, and only
// when the time stamp names a real moment (month 01-12, a day that exists in
// that month, hour 00-23, minute and second 00-59, three digits of
// milliseconds) that the system clock can hold (a clock counting
// nanoseconds holds roughly the years 1678 to 2261; other stamps do not
// read). Both directions ignore the local time zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "env.h"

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

// The old-file name for a rotation at `when` (UTC, whole milliseconds,
// rounded down).
std::string formatOldLogName(const LogFileName& log, Env::TimePoint when);

// The rotation time written in `name`, or nothing when `name` is not an
// old-file name of `log` ("<stem>-<stamp><ext>" or "<stem>-<stamp><ext>.gz").
std::optional<Env::TimePoint> parseOldLogName(const LogFileName& log,
                                              std::string_view name);

}  // namespace dorvane
