// Feeds arbitrary command lines to parseCommandLine. The input is split at
// NUL bytes into the arguments after the program name "dorvane" (an empty
// input is no arguments at all). Every outcome must be one of three shapes:
// carry on (nothing to print, one banner per "-vx"), help (exactly the usage
// text, status 0), or error (one message naming the offence, then the usage
// text, status 2).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"

namespace {

constexpr char kProgram[] = "dorvane";

void check(bool property) {
  if (!property) __builtin_trap();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool anyArgument(const std::vector<std::string>& argv, auto&& predicate) {
  return std::any_of(argv.begin() + 1, argv.end(), predicate);
}

// The error line must name what was wrong. Names and malformed options are
// echoed as given, so the line holds a line feed only if the argument did;
// a rejected value is quoted, so that line never does.
void checkErrorLine(const std::vector<std::string>& argv, std::string_view line) {
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kBadValue = "invalid boolean value \"";
  constexpr std::string_view kBadSyntax = "bad flag syntax: ";
  if (startsWith(line, kUndefined)) {
    const std::string name(line.substr(kUndefined.size()));
    // The name is what stands between the hyphens and any "=value".
    check(!name.empty() && name.front() != '-' && name.find('=') == std::string::npos);
    check(name != "d" && name != "h" && name != "help");
    check(anyArgument(argv, [&](const std::string& argument) {
      for (std::string hyphens : {"-", "--"}) {
        if (argument == hyphens + name || startsWith(argument, hyphens + name + "=")) return true;
      }
      return false;
    }));
  } else if (startsWith(line, kBadValue)) {
    check(endsWith(line, "\" for -d: parse error"));
    check(line.find('\n') == std::string_view::npos);
    check(anyArgument(argv, [](const std::string& argument) {
      return startsWith(argument, "-d=") || startsWith(argument, "--d=");
    }));
  } else if (startsWith(line, kBadSyntax)) {
    const std::string_view argument = line.substr(kBadSyntax.size());
    check(anyArgument(argv, [&](const std::string& given) { return given == argument; }));
  } else {
    check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv{kProgram};
  if (!input.empty()) {
    for (size_t start = 0;;) {
      const size_t end = input.find('\0', start);
      argv.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  const dorvane::ParseResult result = dorvane::parseCommandLine(argv);
  const std::string usage = dorvane::usageText(kProgram);

  if (!result.exitStatus) {
    check(result.errorOutput.empty());
    const auto banners = std::count(argv.begin() + 1, argv.end(), "-vx");
    check(result.commandLine.versionBanners == banners);
  } else if (*result.exitStatus == 0) {
    check(result.errorOutput == usage);
  } else {
    check(*result.exitStatus == 2);
    const std::string_view output = result.errorOutput;
    check(output.size() > usage.size() + 1 && endsWith(output, "\n" + usage));
    checkErrorLine(argv, output.substr(0, output.size() - usage.size() - 1));
  }
  return 0;
}
