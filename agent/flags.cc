/*
 * Turns the argument vector into a ParseResult in two passes over the same arguments. The first
 * hands options to a Parser until one ends them, fails or asks for help; the second counts the
 * counted words over all the arguments, wherever the first stopped. Both find their rows in
 * kSwitches, whose member pointers tell which CommandLine field to write. The Parser gathers
 * status, text and fields in one result, which is moved out at the end.
 */
#include "flags.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "quote.h"

namespace dorvane {
namespace {

enum class SwitchKind { kBoolean, kHelp, kCountedWord };

struct Switch {
  // What follows the hyphens; for a counted word, the whole argument.
  std::string_view name;
  SwitchKind kind;
  // For the usage text; boolean options only.
  std::string_view description = "";
  // Used without a null check, so every boolean row must set it.
  bool CommandLine::*flag = nullptr;    // kBoolean: set by the option
  int CommandLine::*count = nullptr;    // kCountedWord: one per occurrence
};

// Adding a switch: a field in CommandLine and a row here.
constexpr Switch kSwitches[] = {
    {"d", SwitchKind::kBoolean, "Debug", &CommandLine::debug},
    {"h", SwitchKind::kHelp},
    {"help", SwitchKind::kHelp},
    {"-vx", SwitchKind::kCountedWord, "", nullptr, &CommandLine::versionBanners},
};

const Switch* countedWord(std::string_view argument) {
  for (const Switch& row : kSwitches) {
    if (row.kind == SwitchKind::kCountedWord && row.name == argument) return &row;
  }
  return nullptr;
}

const Switch* option(std::string_view name) {
  for (const Switch& row : kSwitches) {
    if (row.kind != SwitchKind::kCountedWord && row.name == name) return &row;
  }
  return nullptr;
}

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

    // Present but empty differs from absent: "-d=" has an empty value, which parseBool rejects,
    // while plain "-d" has none and turns the switch on.
    std::optional<std::string_view> value;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const Switch* row = option(name);
    if (row == nullptr) return fail("flag provided but not defined: -" + std::string(name));
    // Help rows have a null flag, so they must return before the write through row->flag below; a
    // value, as in "-h=1", is dropped unread.
    if (row->kind == SwitchKind::kHelp) {
      result_.exitStatus = 0;
      result_.errorOutput = usageText(programName_);
      return false;
    }
    bool on = true;
    if (value) {
      std::optional<bool> parsed = parseBool(*value);
      if (!parsed) {
        return fail("invalid boolean value " + quoteString(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      on = *parsed;
    }
    result_.commandLine.*(row->flag) = on;
    return true;
  }

  ParseResult& result() { return result_; }

 private:
  // Always returns false, so that readOption can report and stop in one statement.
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
  std::string text = "Usage of " + programName + ":\n";
  for (const Switch& row : kSwitches) {
    if (row.kind != SwitchKind::kBoolean) continue;
    text += "  -" + std::string(row.name) + (row.name.size() == 1 ? "\t" : "\n    \t");
    text += std::string(row.description) + "\n";
  }
  return text;
}

ParseResult parseCommandLine(const std::vector<std::string>& argv) {
  // Static because the Parser keeps a reference to the name it is given.
  static const std::string kNoName;
  Parser parser(argv.empty() ? kNoName : argv[0]);
  // With an empty vector, begin() + 1 would be past the end.
  const auto arguments = argv.empty() ? argv.end() : argv.begin() + 1;

  for (auto it = arguments; it != argv.end(); ++it) {
    const std::string& argument = *it;
    // Must come before readOption, which would strip the hyphen of "-vx" and reject "vx" as
    // undefined.
    if (countedWord(argument)) continue;
    if (argument.size() < 2 || argument[0] != '-') break;
    if (!parser.readOption(argument)) break;
  }

  ParseResult& result = parser.result();
  for (auto it = arguments; it != argv.end(); ++it) {
    if (const Switch* row = countedWord(*it)) ++(result.commandLine.*(row->count));
  }
  // result is a reference, so without the move the return would copy.
  return std::move(result);
}

}  // namespace dorvane
