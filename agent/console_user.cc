#include "console_user.h"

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

// The next name `output` offers, which is consumed up to the end of that
// name's line: the first field of the next line that has one and whose
// first field is not exactly "root". Empty when no line is left that does.
std::string_view takeName(std::string_view& output) {
  while (!output.empty()) {
    const size_t lineEnd = output.find('\n');
    const std::string_view field = firstField(output.substr(0, lineEnd));
    output.remove_prefix(lineEnd == std::string_view::npos ? output.size() : lineEnd + 1);
    if (!field.empty() && field != "root") return field;
  }
  return {};
}

// Whether `output` offers a name other than `name` (`other` true), or
// `name` itself (`other` false).
bool offers(std::string_view output, std::string_view name, bool other) {
  for (std::string_view next = takeName(output); !next.empty(); next = takeName(output)) {
    if ((next != name) == other) return true;
  }
  return false;
}

}  // namespace

std::string pickConsoleUser(std::string_view output) { return std::string(takeName(output)); }

std::string getLastUser(Env& env, const ProbeSettings& probe) {
  ProcessResult result = env.runProcess(std::string(probe.shell), {"-c", std::string(probe.pipeline)});
  if (!result.succeeded()) return "";
  std::string_view rest = result.output;
  const std::string_view first = takeName(rest);
  // `last` lists the newest login first, and with several users logged in
  // (fast user switching) that need not be who is at the screen. Only then
  // is the owner asked for: on macOS the look-up is a directory service
  // query, and one user logged in is by far the usual case.
  if (!first.empty() && offers(rest, first, /*other=*/true)) {
    std::string error;  // any failure leaves the first name, silently
    std::optional<std::string> owner = env.ownerName(std::string(probe.consoleDevice), &error);
    if (owner && (*owner == first || offers(rest, *owner, /*other=*/false))) return *owner;
  }
  return std::string(first);
}

}  // namespace dorvane
