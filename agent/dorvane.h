// The agent itself: start-up, command line, version banner and the poll
// loop that reports the console user to the server for as long as the
// process lives. agentMain is where the program is put together; see
// docs/architecture.md for the whole picture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cycle_wait.h"
#include "env.h"
#include "report_schedule.h"
#include "settings.h"

namespace dorvane {

class RotatingLogWriter;

// The start-up step, run first thing, before the command line is read: puts
// right the process state a careless launcher may leave behind
// (setUpProcess), has the process logger write to standard error for now,
// and returns the log destination: the writer of the log file beside the
// program, which creates nothing until its first line. Nothing, with the
// reason in `*error`, when the base folder cannot be worked out; ending the
// program is then the caller's (agentMain's) business.
// REQUIRES: no thread started yet (see setUpProcess); `env` outlives the
// logger; error != nullptr.
std::shared_ptr<RotatingLogWriter> init(std::string_view argv0, Env& env, const LogSettings& log, std::string* error);

// The log file for the program started as `argv0`: `log.fileInBase` under
// the base folder, which is the folder part of `argv0` made absolute. A
// relative start is made absolute against the working directory as the
// system reports it (getcwd: symbolic links in it resolved), which is asked
// for only then. Nothing, with the reason in `*error`, when that working
// directory is gone.
// REQUIRES: error != nullptr.
std::optional<std::string> logFilePathFor(std::string_view argv0, Env& env, const LogSettings& log,
                                          std::string* error);

// The six-line banner "-vx" prints.
std::string versionBanner(const BannerSettings& banner);

// Writes the version banner to standard output; write errors are ignored.
void printVersion(const BannerSettings& banner);

// What one poll cycle calls out to: the probe and the report.
class PollSteps {
 public:
  virtual ~PollSteps() = default;
  // The console user's name, or empty text when nobody is found.
  virtual std::string findConsoleUser() = 0;
  // Reports `name`; true when the report's connection was made.
  virtual bool sendReport(const std::string& name) = 0;
};

// One cycle: find the console user, log it, report a non-empty name.
// Returns how long to wait before the next cycle. Never throws: this is
// where anything a cycle throws ends (memory running out is all that can),
// and such a cycle counts as undelivered.
std::chrono::seconds pollCycle(PollSteps& steps, const PollSettings& poll);

// Cycles and waits forever: each wait as long as the cycle before it asks,
// or as `schedule` sets it after a cycle many machines may have shared or
// an early one, unless `wait` ends it early because the addresses changed.
// The watch is started before the first cycle. Tells `schedule` how each
// wait ended, on `env`'s continuous clock. Logs why a wait ended early,
// and trouble with the address watch once per spell.
[[noreturn]] void runPollLoop(PollSteps& steps, const PollSettings& poll, CycleWait& wait, ReportSchedule& schedule,
                              Env& env);

// What paces the poll loop: the wait between cycles and the schedule of
// their lengths, as agentMain builds them. Each draws afresh from the
// system's random source; where that fails, the two draw from streams of
// their own made from the process's `seed`, so that no settle is tied to
// the wait drawn after it.
// REQUIRES: `env`, `watch` and `poll` outlive the result.
struct Pacing {
  CycleWait wait;
  ReportSchedule schedule;
};
Pacing makePacing(Env& env, AddressWatch& watch, const PollSettings& poll, uint64_t seed);

// The line logged for a wait that ended early ("main, ..."); empty text
// for a wait that ran its full time. It names at most the first 10
// addresses, then "and N more": under 600 bytes whatever the count.
std::string earlyEndLine(const WaitResult& waited);
// The lines logged for a watch that cannot start, and for addresses that
// cannot be read while it runs.
std::string watchTroubleLine(const std::string& trouble);
std::string readTroubleLine(const std::string& trouble);

// The program: start-up, command line, banners, then the poll loop. Every
// end of the program but a signal is a return from here: status 1 after
// logging why when start-up fails, or the command line's status.
int agentMain(int argc, char** argv);

}  // namespace dorvane
