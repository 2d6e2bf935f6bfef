#include "console_user.h"

#include <algorithm>
#include <optional>

#include "unicode.h"

namespace dorvane {
namespace {

// The first white-space-separated field of `line`; empty when it has none.
std::string_view firstField(std::string_view line) {
  constexpr size_t kNone = std::string_view::npos;
  size_t start = kNone;
  for (size_t pos = 0; pos < line.size();) {
    DecodedRune decoded = decodeRune(line.substr(pos));
    bool space = isUnicodeSpace(decoded.rune);
    if (space && start != kNone) return line.substr(start, pos - start);
    if (!space && start == kNone) start = pos;
    pos += decoded.length;
  }
  return start == kNone ? std::string_view() : line.substr(start);
}

}  // namespace

std::vector<std::string_view> consoleUserNames(std::string_view output) {
  std::vector<std::string_view> names;
  while (true) {
    size_t lineEnd = output.find('\n');
    std::string_view field = firstField(output.substr(0, lineEnd));
    if (!field.empty() && field != "root") names.push_back(field);
    if (lineEnd == std::string_view::npos) return names;
    output.remove_prefix(lineEnd + 1);
  }
}

std::string pickConsoleUser(std::string_view output) {
  std::vector<std::string_view> names = consoleUserNames(output);
  return names.empty() ? "" : std::string(names.front());
}

std::string getLastUser(Env& env, const ProbeSettings& probe) {
  ProcessResult result = env.runProcess(std::string(probe.shell), {"-c", std::string(probe.pipeline)});
  if (!result.succeeded() || result.output.empty()) return "";
  std::vector<std::string_view> names = consoleUserNames(result.output);
  if (names.empty()) return "";
  const std::string_view first = names.front();
  // `last` lists the newest login first, and with several users logged in
  // (fast user switching) that need not be who is at the screen. Only then
  // is the owner asked for: on macOS the look-up is a directory service
  // query, and one user logged in is by far the usual case.
  bool severalUsers = std::any_of(names.begin(), names.end(), [&](std::string_view name) { return name != first; });
  if (severalUsers) {
    std::string error;  // any failure leaves the first name, silently
    std::optional<std::string> owner = env.ownerName(std::string(probe.consoleDevice), &error);
    if (owner && std::find(names.begin(), names.end(), *owner) != names.end()) return *owner;
  }
  return std::string(first);
}

}  // namespace dorvane
