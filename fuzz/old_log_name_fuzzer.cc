// Feeds arbitrary file names to parseOldLogName for the log "dorvane.log".
// A second, plain reading of the name (fixed positions, the C library's
// calendar through timegm) must agree on which
// names are old log files and on the moment they name; and an accepted name
// must come back from formatOldLogName as it was, less any ".gz".
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "old_log_name.h"

namespace {

using namespace std::chrono;

void check(bool property) {
  if (!property) __builtin_trap();
}

// "dorvane-YYYY-MM-DDTHH-MM-SS.mmm.log": D marks a digit, anything else
// must stand as it is.
constexpr std::string_view kShape = "dorvane-DDDD-DD-DDTDD-DD-DD.DDD.log";

int number(std::string_view name, size_t at, size_t digits) {
  int value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + (name[at + i] - '0');
  return value;
}

std::optional<sys_time<milliseconds>> readOldLogName(std::string_view name) {
  if (name.size() == kShape.size() + 3 && name.substr(kShape.size()) == ".gz") {
    name = name.substr(0, kShape.size());
  }
  if (name.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == 'D' ? !digit : name[i] != kShape[i]) return std::nullopt;
  }
  // timegm folds impossible dates into real ones (February 30 becomes
  // March 2); a date that does not come back unchanged did not exist.
  std::tm fields{};
  fields.tm_year = number(name, 8, 4) - 1900;
  fields.tm_mon = number(name, 13, 2) - 1;
  fields.tm_mday = number(name, 16, 2);
  fields.tm_hour = number(name, 19, 2);
  fields.tm_min = number(name, 22, 2);
  fields.tm_sec = number(name, 25, 2);
  const std::tm asGiven = fields;
  const time_t secondsSince1970 = ::timegm(&fields);
  if (fields.tm_year != asGiven.tm_year || fields.tm_mon != asGiven.tm_mon || fields.tm_mday != asGiven.tm_mday ||
      fields.tm_hour != asGiven.tm_hour || fields.tm_min != asGiven.tm_min || fields.tm_sec != asGiven.tm_sec) {
    return std::nullopt;
  }
  // Every four-digit year reads, whatever the system clock's span.
  return sys_time<milliseconds>{milliseconds{int64_t{secondsSince1970} * 1000 + number(name, 28, 3)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const dorvane::LogFileName log{"dorvane", ".log"};

  const auto parsed = dorvane::parseOldLogName(log, name);
  const auto expected = readOldLogName(name);
  check(parsed.has_value() == expected.has_value());
  if (!parsed) return 0;

  check(*parsed == *expected);
  std::string_view plain = name;
  if (plain.size() >= 3 && plain.substr(plain.size() - 3) == ".gz") plain.remove_suffix(3);
  check(dorvane::formatOldLogName(log, *parsed) == plain);
  return 0;
}
