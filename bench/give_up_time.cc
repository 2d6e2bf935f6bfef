// Times how long sockWriteLine takes to give up on the built-in server, as
// the agent calls it: the built-in report settings (host name, port 19002,
// a 2-second allowance) and a resolver built as agentMain builds it. Meant to
// run where that name leads nowhere useful (bench/footprint.sh sets up a
// silent server and a resolver that never answers).
//
// usage: give_up_time [attempts]
// Prints one line per attempt, then the fastest, median and slowest in
// seconds. The agent's own log lines (the cause of each failure) go to
// standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <memory>

#include "env.h"
#include "logger.h"
#include "logon_report.h"
#include "resolver.h"
#include "settings.h"

int main(int argc, char** argv) {
  const int attempts = argc > 1 ? std::atoi(argv[1]) : 3;
  if (attempts < 1) {
    std::fprintf(stderr, "usage: %s [attempts]\n", argv[0]);
    return 2;
  }
  const dorvane::Settings settings;
  dorvane::PosixEnv env;
  dorvane::Logger::process().attach(env, std::make_shared<dorvane::FdSink>(STDERR_FILENO));
  dorvane::Resolver resolver(std::make_shared<dorvane::GetaddrinfoLookup>(), settings.report.maxUnansweredLookups);
  std::vector<double> seconds;
  for (int i = 0; i < attempts; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool connected = dorvane::sockWriteLine(resolver, settings.report, "x");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    seconds.push_back(took.count());
    std::printf("attempt %d: %.3f s, %s\n", i + 1, took.count(),
                connected ? "connected" : "gave up");
    std::fflush(stdout);
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("give-up time over %d attempts: min %.3f s, median %.3f s, max %.3f s\n", attempts,
              seconds.front(), seconds[seconds.size() / 2], seconds.back());
  return 0;
}
