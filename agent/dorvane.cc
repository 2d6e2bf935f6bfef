#include "dorvane.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "console_user.h"
#include "flags.h"
#include "logger.h"
#include "logon_report.h"
#include "process_setup.h"
#include "rotating_log_writer.h"

namespace dorvane {
namespace {

constexpr char kLogFileInBase[] = "log/dorvane.log";

void writeAllIgnoringErrors(int fd, std::string_view bytes) { FdSink(fd).writeLine(bytes); }

}  // namespace

std::optional<std::string> logFilePathFor(const std::string& argv0, const WorkingDirectoryFn& workingDirectory,
                                          std::string* error) {
  std::optional<std::string> base = absolutePath(dirName(argv0), workingDirectory, error);
  if (!base) return std::nullopt;
  return joinPath(*base, kLogFileInBase);
}

void init(const char* argv0) {
  std::string error;
  std::optional<std::string> logFile = logFilePathFor(argv0 ? argv0 : "", currentWorkingDirectory, &error);
  if (!logFile) {
    logLine(error);  // the logger still writes to standard error here
    std::exit(1);
  }
  Logger::process().setDestination(std::make_shared<RotatingLogWriter>(Env::system(), *logFile));
}

std::string versionBanner() {
  const std::string stars(69, '*');
  std::string banner;
  banner += stars + "\n";
  banner += "Dorvane 1.0.7\n";
  banner += "  Company : Kestrow\n";
  banner += std::string("  Homepage : ") + build::kHomepage + "\n";
  banner += std::string("  Contact : ") + build::kContact + "\n";
  banner += stars + "\n";
  return banner;
}

void printVersion() { writeAllIgnoringErrors(STDOUT_FILENO, versionBanner()); }

int pollCycle(const PollSteps& steps) {
  std::string uname = steps.getLastUser();
  logLine("main, Found uname = " + uname);
  if (!uname.empty() && steps.sendUname(uname)) return kWaitAfterReportSeconds;
  return kWaitOtherwiseSeconds;
}

void runPollLoop(const PollSteps& steps, Env& env) {
  for (;;) env.sleepSeconds(pollCycle(steps));
}

int agentMain(int argc, char** argv) {
  setUpProcess();
  init(argc > 0 ? argv[0] : "");

  std::vector<std::string> args(argv, argv + argc);
  ParseResult parsed = parseCommandLine(args);
  if (parsed.exitStatus) {
    writeAllIgnoringErrors(STDERR_FILENO, parsed.errorOutput);
    return *parsed.exitStatus;
  }
  if (parsed.commandLine.debug) Logger::process().setDestination(std::make_shared<FdSink>(STDOUT_FILENO));
  for (int i = 0; i < parsed.commandLine.versionBanners; ++i) printVersion();

  PollSteps steps{[] { return getLastUser(); }, [](const std::string& uname) { return sendUname(uname); }};
  runPollLoop(steps, Env::system());
}

}  // namespace dorvane
