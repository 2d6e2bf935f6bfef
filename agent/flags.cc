#include "flags.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "quote.h"

namespace dorvane {
namespace {

constexpr std::string_view kVersionSwitch = "-vx";

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(const std::string& programName) : programName_(programName) {}

  // Reads the option in `argument`, which starts with a hyphen and is at
  // least two characters long. Returns whether options go on after it.
  bool readOption(const std::string& argument) {
    size_t hyphens = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) return false;  // "--" is consumed and ends the options
      hyphens = 2;
    }
    std::string_view name = std::string_view(argument).substr(hyphens);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return fail("bad flag syntax: " + argument);
    }

    std::optional<std::string_view> value;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    if (name == "d") {
      if (!value) {
        result_.commandLine.debug = true;
        return true;
      }
      if (std::optional<bool> on = parseBool(*value)) {
        result_.commandLine.debug = *on;
        return true;
      }
      return fail("invalid boolean value " + quoteString(*value) + " for -d: parse error");
    }
    if (name == "h" || name == "help") {
      result_.exitStatus = 0;
      result_.errorOutput = usageText(programName_);
      return false;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }

  ParseResult& result() { return result_; }

 private:
  bool fail(const std::string& message) {
    result_.exitStatus = 2;
    result_.errorOutput = message + "\n" + usageText(programName_);
    return false;
  }

  const std::string& programName_;
  ParseResult result_;
};

}  // namespace

std::string usageText(const std::string& programName) {
  return "Usage of " + programName + ":\n" + "  -d\tDebug\n";
}

ParseResult parseCommandLine(const std::vector<std::string>& argv) {
  static const std::string kNoName;
  Parser parser(argv.empty() ? kNoName : argv[0]);
  const auto arguments = argv.empty() ? argv.end() : argv.begin() + 1;

  for (auto it = arguments; it != argv.end(); ++it) {
    const std::string& argument = *it;
    if (argument == kVersionSwitch) continue;
    if (argument.size() < 2 || argument[0] != '-') break;
    if (!parser.readOption(argument)) break;
  }

  ParseResult& result = parser.result();
  result.commandLine.versionBanners = static_cast<int>(
      std::count(arguments, argv.end(), kVersionSwitch));
  return std::move(result);
}

}  // namespace dorvane
