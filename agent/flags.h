// The agent's command line.
//
// One boolean option, d ("Debug"), written "-d" or "--d", optionally with
// "=value" in any of the usual spellings of true and false. Options end at
// the first argument that does not start with a hyphen, at a lone "-", and
// just after "--". An argument that is exactly "-vx" is a switch of its own:
// it is counted wherever it stands and never ends or upsets the options.
// "-h"/"-help" (one or two hyphens, with or without a value) ask for the
// usage text; any other option, a bad value for d and a malformed option are
// errors. Only the first offending argument is reported.
//
// Parsing never writes or exits: it says what to write to standard error
// and with which status the program must end, and leaves both to the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dorvane {

struct CommandLine {
  bool debug = false;       // "-d" was on once parsing ended
  int versionBanners = 0;   // arguments that are exactly "-vx", anywhere
};

struct ParseResult {
  // Set when the program must end now: 0 after a help request, 2 after an error.
  std::optional<int> exitStatus;
  // For standard error: the error line (if any) followed by the usage text.
  std::string errorOutput;
  // Meaningful only when exitStatus is empty.
  CommandLine commandLine;
};

// `argv[0]` is the program name as given; it names the usage text.
ParseResult parseCommandLine(const std::vector<std::string>& argv);

// "Usage of NAME:\n" followed by one line per listed option.
std::string usageText(const std::string& programName);

}  // namespace dorvane
