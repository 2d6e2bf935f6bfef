#include <errno.h>
#include <unistd.h>

#include <thread>

#include "env.h"
#include "errno_text.h"

namespace dorvane {

Env::TimePoint PosixEnv::now() { return std::chrono::system_clock::now(); }

void PosixEnv::sleepFor(std::chrono::seconds duration) {
  // sleep_for resumes after signals, so the full wait always elapses.
  std::this_thread::sleep_for(duration);
}

std::optional<std::string> PosixEnv::workingDirectory(std::string* error) {
  std::vector<char> buffer(1024);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  *error = "getcwd: " + errnoText(errno);
  return std::nullopt;
}

ProcessResult PosixEnv::runProcess(const std::string& program, const std::vector<std::string>& args) {
  return dorvane::runProcess(program, args);
}

}  // namespace dorvane
