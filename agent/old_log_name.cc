#include "old_log_name.h"

#include <cstdint>
#include <cstdio>

namespace dorvane {
namespace {

using Milliseconds = std::chrono::milliseconds;

constexpr int64_t kMillisecondsPerDay = 24 * 60 * 60 * 1000;
constexpr std::string_view kCompressedSuffix = ".gz";

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Days since 1970-01-01 of a proleptic Gregorian date. The calendar repeats
// every 400 years (146097 days); eras start on March 1 so that the leap day
// falls at the end of each year of the era.
int64_t daysFromCivil(CivilDate date) {
  const int64_t year = date.month <= 2 ? date.year - 1 : date.year;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t monthFromMarch = date.month > 2 ? date.month - 3 : date.month + 9;
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + date.day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool isLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` ASCII digits from the front of `text`.
bool takeDigits(std::string_view& text, size_t count, int& value) {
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
std::optional<Env::TimePoint> parseStamp(std::string_view text) {
  int year, month, day, hour, minute, second, millisecond;
  if (!takeDigits(text, 4, year) || !takeChar(text, '-') ||
      !takeDigits(text, 2, month) || !takeChar(text, '-') ||
      !takeDigits(text, 2, day) || !takeChar(text, 'T') ||
      !takeDigits(text, 2, hour) || !takeChar(text, '-') ||
      !takeDigits(text, 2, minute) || !takeChar(text, '-') ||
      !takeDigits(text, 2, second) || !takeChar(text, '.') ||
      !takeDigits(text, 3, millisecond) || !text.empty()) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil({year, month, day});
  const int64_t milliseconds =
      days * kMillisecondsPerDay +
      ((hour * 60 + minute) * 60 + second) * int64_t{1000} + millisecond;
  // A clock that counts nanoseconds in 64 bits spans only about 1678 to
  // 2262; converting a stamp outside its span would overflow.
  constexpr int64_t kEarliest =
      std::chrono::ceil<Milliseconds>(Env::TimePoint::min().time_since_epoch()).count();
  constexpr int64_t kLatest =
      std::chrono::floor<Milliseconds>(Env::TimePoint::max().time_since_epoch()).count();
  if (milliseconds < kEarliest || milliseconds > kLatest) return std::nullopt;
  return Env::TimePoint(Milliseconds(milliseconds));
}

}  // namespace

LogFileName splitLogFileName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(fileName), ""};
  return {std::string(fileName.substr(0, dot)), std::string(fileName.substr(dot))};
}

std::string formatOldLogName(const LogFileName& log, Env::TimePoint when) {
  const int64_t milliseconds =
      std::chrono::floor<Milliseconds>(when.time_since_epoch()).count();
  int64_t days = milliseconds / kMillisecondsPerDay;
  int64_t ofDay = milliseconds % kMillisecondsPerDay;
  if (ofDay < 0) {  // before 1970: the day starts earlier, the time is positive
    --days;
    ofDay += kMillisecondsPerDay;
  }
  const CivilDate date = civilFromDays(days);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "-%04lld-%02d-%02dT%02d-%02d-%02d.%03d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(ofDay / 3600000), static_cast<int>(ofDay / 60000 % 60),
                static_cast<int>(ofDay / 1000 % 60), static_cast<int>(ofDay % 1000));
  return log.stem + stamp + log.extension;
}

std::optional<Env::TimePoint> parseOldLogName(const LogFileName& log,
                                              std::string_view name) {
  if (name.size() >= kCompressedSuffix.size() &&
      name.substr(name.size() - kCompressedSuffix.size()) == kCompressedSuffix) {
    name.remove_suffix(kCompressedSuffix.size());
  }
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
