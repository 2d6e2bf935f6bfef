// The agent's command line.
//
// The switches are the rows of one table (kSwitches in flags.cc), of three
// kinds:
//  - a boolean option, written "-name" or "--name", optionally with "=value"
//    in any of the usual spellings of true and false; listed in the usage
//    text with its description;
//  - a help option, with one or two hyphens and with or without a value: it
//    asks for the usage text;
//  - a counted word, an argument exactly as written that is counted wherever
//    it stands and never ends or upsets the options.
// The table holds "-d" (Debug), "-h" and "-help", and the counted word "-vx".
// Options end at the first argument that does not start with a hyphen, at a
// lone "-", and just after "--". Any other option, a bad value and a
// malformed option are errors; only the first offending argument is
// reported.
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

// "Usage of NAME:\n" followed by the table's boolean options, one per line:
// "  -d\tDebug\n" (a longer name puts its description on a line of its own,
// after four blanks and a tab).
std::string usageText(const std::string& programName);

}  // namespace dorvane
