/*
 * Converts between a rotation moment and a file name, with the log's stem and extension as the
 * fixed frame. Writing splits the moment into a UTC day and the time within it. Reading strips the
 * frame, consumes the stamp from the left piece by piece, then checks it against the calendar.
 */
#include "old_log_name.h"

#include <cstdint>
#include <cstdio>

namespace dorvane {
namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits from the front of `text`.
bool takeDigits(std::string_view& text, size_t count, int& value) {
  // A failure consumes nothing from `text`, but may leave a partial number in `value`.
  if (text.size() < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool takeChar(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm", all of `text` and nothing else.
std::optional<OldLogStamp> parseStamp(std::string_view text) {
  int yearNumber, monthNumber, dayNumber, hour, minute, second, millisecond;
  // The chain stops at the first mismatch, so the numbers are used only once all seven are set.
  if (!takeDigits(text, 4, yearNumber) || !takeChar(text, '-') ||
      !takeDigits(text, 2, monthNumber) || !takeChar(text, '-') ||
      !takeDigits(text, 2, dayNumber) || !takeChar(text, 'T') ||
      !takeDigits(text, 2, hour) || !takeChar(text, '-') ||
      !takeDigits(text, 2, minute) || !takeChar(text, '-') ||
      !takeDigits(text, 2, second) || !takeChar(text, '.') ||
      !takeDigits(text, 3, millisecond) || !text.empty()) {
    return std::nullopt;
  }
  const year_month_day date{year{yearNumber}, month{static_cast<unsigned>(monthNumber)},
                            day{static_cast<unsigned>(dayNumber)}};
  // Digits alone cannot give a negative, so upper bounds suffice. Without ok(), April 31 would
  // convert to May 1.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millisecond};
}

}  // namespace

LogFileName splitLogFileName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(fileName), ""};
  return {std::string(fileName.substr(0, dot)), std::string(fileName.substr(dot))};
}

std::string formatOldLogName(const LogFileName& log, OldLogStamp when) {
  // floor rounds toward the past, so the time of day is never negative: -1 ms gives 1969-12-31 and
  // 23:59:59.999.
  const sys_days dayStart = floor<days>(when);
  const year_month_day date{dayStart};
  const hh_mm_ss<milliseconds> time{when - dayStart};
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "-%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return log.stem + stamp + log.extension;
}

std::optional<OldLogStamp> parseOldLogName(const LogFileName& log, std::string_view name) {
  if (name.size() >= kCompressedSuffix.size() &&
      name.substr(name.size() - kCompressedSuffix.size()) == kCompressedSuffix) {
    name.remove_suffix(kCompressedSuffix.size());
  }
  // The length test must come first: it keeps the index and substr calls within the name, and stem
  // and extension from overlapping. For "dorvane" and ".log" the least is 7 + 1 + 4 = 12, so
  // "dorvane-.log" passes here and fails in parseStamp on an empty stamp.
  if (name.size() < log.stem.size() + 1 + log.extension.size() ||
      name.substr(0, log.stem.size()) != log.stem || name[log.stem.size()] != '-' ||
      name.substr(name.size() - log.extension.size()) != log.extension) {
    return std::nullopt;
  }
  name.remove_prefix(log.stem.size() + 1);
  name.remove_suffix(log.extension.size());
  return parseStamp(name);
}

}  // namespace dorvane
