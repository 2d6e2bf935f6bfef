#include "dorvane.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "address_watch.h"
#include "console_user.h"
#include "flags.h"
#include "logger.h"
#include "logon_report.h"
#include "path.h"
#include "process_setup.h"
#include "report_schedule.h"
#include "resolver.h"
#include "rotating_log_writer.h"

namespace dorvane {
namespace {

void writeAllIgnoringErrors(int fd, std::string_view bytes) { FdSink(fd).writeLine(bytes); }

// The real steps: the login-history probe and the report to the server.
class AgentSteps final : public PollSteps {
 public:
  AgentSteps(Env& env, Resolver& resolver, const Settings& settings)
      : env_(env), resolver_(resolver), settings_(settings) {}
  std::string findConsoleUser() override { return getLastUser(env_, settings_.probe); }
  bool sendReport(const std::string& name) override { return sendUname(name, resolver_, settings_.report); }

 private:
  Env& env_;
  Resolver& resolver_;
  const Settings& settings_;
};

}  // namespace

std::shared_ptr<RotatingLogWriter> init(std::string_view argv0, Env& env, const LogSettings& log, std::string* error) {
  setUpProcess();
  Logger::process().attach(env, std::make_shared<FdSink>(STDERR_FILENO));
  std::optional<std::string> logFile = logFilePathFor(argv0, env, log, error);
  if (!logFile) return nullptr;
  return std::make_shared<RotatingLogWriter>(env, *logFile, log);
}

std::optional<std::string> logFilePathFor(std::string_view argv0, Env& env, const LogSettings& log,
                                          std::string* error) {
  std::string base = dirName(argv0);
  if (!isAbsolutePath(base)) {
    std::optional<std::string> workingDirectory = env.workingDirectory(error);
    if (!workingDirectory) return std::nullopt;
    base = absolutePath(base, *workingDirectory);
  }
  return joinPath(base, log.fileInBase);
}

std::string versionBanner(const BannerSettings& banner) {
  const std::string stars(69, '*');
  std::string text;
  text += stars + "\n";
  text += std::string(banner.product) + " " + std::string(banner.version) + "\n";
  text += "  Company : " + std::string(banner.company) + "\n";
  text += "  Homepage : " + std::string(banner.homepage) + "\n";
  text += "  Contact : " + std::string(banner.contact) + "\n";
  text += stars + "\n";
  return text;
}

void printVersion(const BannerSettings& banner) { writeAllIgnoringErrors(STDOUT_FILENO, versionBanner(banner)); }

std::chrono::seconds pollCycle(PollSteps& steps, const PollSettings& poll) {
  try {
    std::string uname = steps.findConsoleUser();
    logLine("main, Found uname = " + uname);
    if (!uname.empty() && steps.sendReport(uname)) return poll.waitAfterReport;
  } catch (...) {
    // Memory ran out somewhere in the cycle; the next one starts afresh.
  }
  return poll.waitOtherwise;
}

std::string earlyEndLine(const WaitResult& waited) {
  if (waited.end != WaitResult::End::addressesChanged) return "";
  // The line stays short however many addresses the machine has (a
  // gateway with thousands would fill the log's kept history in minutes):
  // the first few, in their sorted order, then how many more.
  constexpr size_t kAddressesNamed = 10;
  std::string line = "main, Addresses changed, next cycle now:";
  const size_t named = std::min(waited.addresses.size(), kAddressesNamed);
  for (size_t i = 0; i < named; ++i) line += " " + waited.addresses[i];
  if (named < waited.addresses.size()) line += " and " + std::to_string(waited.addresses.size() - named) + " more";
  return line;
}

std::string watchTroubleLine(const std::string& trouble) {
  return "main, Cannot watch the addresses, waits run their full time: " + trouble;
}

std::string readTroubleLine(const std::string& trouble) { return "main, Cannot read the addresses: " + trouble; }

void runPollLoop(PollSteps& steps, const PollSettings& poll, CycleWait& wait, ReportSchedule& schedule, Env& env) {
  wait.watchFromNow();  // so that a change during the first cycle ends the first wait
  for (;;) {
    const std::chrono::seconds usual = pollCycle(steps, poll);
    const Env::ContinuousTime began = env.continuousNow();
    const std::chrono::seconds length = schedule.waitAfter(usual, began);
    const WaitResult waited = wait.waitFor(length);
    schedule.waitEnded({.early = waited.end == WaitResult::End::addressesChanged,
                        .deadline = began + length,
                        .end = env.continuousNow()});
    try {
      if (waited.watchTrouble) logLine(watchTroubleLine(*waited.watchTrouble));
      if (waited.readTrouble) logLine(readTroubleLine(*waited.readTrouble));
      if (std::string line = earlyEndLine(waited); !line.empty()) logLine(line);
    } catch (const std::exception&) {
      // Memory ran out: the line is lost, the next cycle comes as due.
    }
  }
}

Pacing makePacing(Env& env, AddressWatch& watch, const PollSettings& poll, uint64_t seed) {
  return {CycleWait(env, watch, poll, RandomDraws(env, seed)),
          ReportSchedule(poll, RandomDraws(env, derivedSeed(seed)))};
}

int agentMain(int argc, char** argv) {
  static constexpr Settings settings;  // every built-in value (settings.h)
  static PosixEnv env;                 // the real clocks, wait, working directory and process runner;
                                       // static: the logger and its writer use it until exit
  std::string error;
  std::shared_ptr<RotatingLogWriter> logFile = init(argc > 0 ? argv[0] : "", env, settings.log, &error);
  if (!logFile) {
    logLine(error);  // to standard error, where init left the logger
    return 1;
  }
  Logger::process().attach(env, logFile);

  const ParseResult parsed = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (parsed.exitStatus) {
    writeAllIgnoringErrors(STDERR_FILENO, parsed.errorOutput);
    return *parsed.exitStatus;
  }
  if (parsed.commandLine.debug) {
    Logger::process().attach(env, std::make_shared<FdSink>(STDOUT_FILENO));
  } else {
    // The first line comes with the first cycle, after the address watch
    // has started: under a launcher's tight descriptor limit the watch
    // must not take the log's, or the log would show nothing at all.
    logFile->holdDescriptorsForFirstLine();
  }
  for (int i = 0; i < parsed.commandLine.versionBanners; ++i) printVersion(settings.banner);

  Resolver resolver(std::make_shared<GetaddrinfoLookup>(), settings.report.maxUnansweredLookups);
  AgentSteps steps(env, resolver, settings);
  std::unique_ptr<AddressWatch> watch = makeSystemAddressWatch();
  Pacing pacing = makePacing(env, *watch, settings.poll, processSeed(env));
  runPollLoop(steps, settings.poll, pacing.wait, pacing.schedule, env);
}

}  // namespace dorvane
