// The agent itself: start-up, command line, version banner and the poll
// loop that reports the console user to the server for as long as the
// process lives.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "env.h"
#include "path.h"

namespace dorvane {

inline constexpr int kWaitAfterReportSeconds = 60;
inline constexpr int kWaitOtherwiseSeconds = 15;

// Start-up step, run before the command line is read. Works out the base
// directory from argument zero and points the process logger at
// <base>/log/dorvane.log (created only when the first line is written).
// When the base directory cannot be worked out, writes the error as one
// log line to standard error and ends the process with status 1.
void init(const char* argv0);

// <base>/log/dorvane.log for the program started as `argv0`, or nothing
// (with the error text) when that needs a working directory that is gone.
std::optional<std::string> logFilePathFor(const std::string& argv0, const WorkingDirectoryFn& workingDirectory,
                                          std::string* error);

// The six-line banner printVersion writes.
std::string versionBanner();

// Writes the version banner to standard output; write errors are ignored.
void printVersion();

// What one poll cycle calls out to; the real ones probe and report.
struct PollSteps {
  std::function<std::string()> getLastUser;
  std::function<bool(const std::string&)> sendUname;
};

// One cycle: find the console user, log it, report a non-empty name.
// Returns how long to wait before the next cycle, in seconds.
int pollCycle(const PollSteps& steps);

// Cycles and waits forever.
[[noreturn]] void runPollLoop(const PollSteps& steps, Env& env);

// The program: start-up, command line, banners, then the poll loop.
// Returns only when the command line ends the program.
int agentMain(int argc, char** argv);

}  // namespace dorvane
