#include "console_user.h"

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

std::string pickConsoleUser(std::string_view output) {
  while (true) {
    size_t lineEnd = output.find('\n');
    std::string_view field = firstField(output.substr(0, lineEnd));
    if (!field.empty() && field != "root") return std::string(field);
    if (lineEnd == std::string_view::npos) return "";
    output.remove_prefix(lineEnd + 1);
  }
}

std::string getLastUser(Env& env, const ProbeSettings& probe) {
  ProcessResult result = env.runProcess(std::string(probe.shell), {"-c", std::string(probe.pipeline)});
  if (!result.succeeded() || result.output.empty()) return "";
  return pickConsoleUser(result.output);
}

}  // namespace dorvane
