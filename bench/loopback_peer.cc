// The far ends the bench scripts need, on loopback only, inside their
// private network namespaces: the servers the tests use, run as a program
// of their own. Writes READY_FILE once set up, then serves until it is
// killed or LIFETIME seconds (default 900) have passed.
//
// usage: loopback_peer MODE READY_FILE [LIFETIME]
//
//   report-server  accepts on 127.0.0.1:19002 and reads each connection to
//                  its end: a server that takes the agent's reports.
//   silent-server  listens on 127.0.0.1:19002 with its backlog filled and
//                  never accepts, so a connection attempt gets no answer.
//   silent-dns     takes queries on 127.0.0.1:53 (UDP) and never answers.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "loopback_servers.h"

namespace {

using namespace dorvane::testing;

int usage() {
  std::fputs("usage: loopback_peer report-server|silent-server|silent-dns READY_FILE [LIFETIME]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return usage();
  const std::string mode = argv[1];
  const std::string readyFile = argv[2];
  const double lifetime = argc == 4 ? std::atof(argv[3]) : 900.0;
  try {
    std::optional<ReportServer> reports;
    std::optional<SilentServer> silent;
    std::optional<MuteNameServer> names;
    if (mode == "report-server") {
      reports.emplace(kReportPort);
    } else if (mode == "silent-server") {
      silent.emplace(kReportPort);
      if (!silent->silent()) {
        std::fputs("loopback_peer: silent-server: the backlog never filled\n", stderr);
        return 1;
      }
    } else if (mode == "silent-dns") {
      names.emplace();
    } else {
      return usage();
    }
    std::ofstream(readyFile) << "ready\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(lifetime);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (names) names->queries();  // takes them in; none is answered
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback_peer: %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return 0;
}
