/*
 * Answers questions about the machine with system calls. Clock readings, waits, random draws and
 * program runs are handed straight to helpers, while the working directory and a file's owner are
 * looked up here, each in a loop that doubles its buffer while the answer does not fit. A look-up
 * that fails returns nothing and leaves the reason in `*error`.
 */
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include "env.h"
#include "errno_text.h"
#include "platform.h"

namespace dorvane {

Env::TimePoint PosixEnv::now() { return std::chrono::system_clock::now(); }

Env::ContinuousTime PosixEnv::continuousNow() { return continuousClockNow(); }

bool PosixEnv::waitUntil(ContinuousTime deadline, int watched) { return waitForDeadlineOrReadable(deadline, watched); }

std::optional<uint32_t> PosixEnv::systemRandomBelow(uint32_t bound) { return freshRandomBelow(bound); }

std::optional<std::string> PosixEnv::workingDirectory(std::string* error) {
  std::vector<char> buffer(1024);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // Only ERANGE means the buffer was too small; ten doublings take 1024 bytes to the 1 << 20
    // limit.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  *error = "getcwd: " + errnoText(errno);
  return std::nullopt;
}

ProcessResult PosixEnv::runProcess(const std::string& program, const std::vector<std::string>& args) {
  // Unqualified, this name would find the method itself and recurse without end.
  return dorvane::runProcess(program, args);
}

std::optional<std::string> PosixEnv::ownerName(const std::string& path, std::string* error) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    *error = "stat " + path + ": " + errnoText(errno);
    return std::nullopt;
  }
  // An entry is a few dozen bytes; a directory service may hand back more.
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int failure = ::getpwuid_r(status.st_uid, &entry, buffer.data(), buffer.size(), &found);
    if (failure == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A zero `failure` with `found` still null means the user has no entry.
    if (found != nullptr) return std::string(entry.pw_name);
    *error = "getpwuid_r " + std::to_string(status.st_uid) + ": " +
             (failure != 0 ? errnoText(failure) : std::string("no such user"));
    return std::nullopt;
  }
}

}  // namespace dorvane
