// The agent's view of the system it runs on: the clocks, waiting, its
// random source, the working directory, running other programs and who
// owns a file. Code that
// needs any of these takes an Env&, so tests can hand in clocks they set
// themselves, a wait that returns at once or a program run they script.
//
// How the agent's parts meet (one style throughout): each dependency that
// tests replace is a small abstract class with its contract stated here or
// in its own header (Env, HostLookup in resolver.h, LineSink in logger.h,
// PollSteps in dorvane.h, AddressWatch in address_watch.h). A named interface says what a fake must do, one
// fake, in a header beside its seam (env_fake.h, resolver_fake.h, ...),
// serves every test, and nothing can be left unset the
// way an empty std::function can. The real implementations are built in
// agentMain and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"

namespace dorvane {

class Env {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // A reading of a clock that keeps counting while the machine sleeps and
  // that nobody sets (Linux CLOCK_BOOTTIME, macOS mach_continuous_time), as
  // the time since an arbitrary origin fixed at boot.
  using ContinuousTime = std::chrono::nanoseconds;

  virtual ~Env() = default;

  // The current wall-clock time. Thread-safe.
  virtual TimePoint now() = 0;

  // The continuous clock now: it counts time the machine spends asleep, and
  // setting the date does not move it. Thread-safe.
  virtual ContinuousTime continuousNow() = 0;

  // Blocks until the continuous clock reaches `deadline` or, when
  // `watched` >= 0, until `watched` is readable, whichever comes first; a
  // deadline that fell due while the machine slept ends the wait at wake.
  // Returns true when `watched` is readable. May also return early for no
  // reason (a signal, a timer that cannot be made): callers look at the
  // clock and wait again. Setting the date neither shortens nor stretches
  // the wait.
  virtual bool waitUntil(ContinuousTime deadline, int watched) = 0;

  // A number drawn evenly from [0, bound) by the system's own random
  // source, afresh at each call: no state in this process decides it, so
  // copies of one running process draw apart. Nothing when the source
  // cannot give one now (refused, missing, not yet ready at boot); never
  // blocks. Thread-safe.
  // REQUIRES: bound > 0.
  virtual std::optional<uint32_t> systemRandomBelow(uint32_t bound) = 0;

  // The working directory as the system reports it (symbolic links in it
  // resolved), or nothing with the reason in `*error`.
  // REQUIRES: error != nullptr.
  virtual std::optional<std::string> workingDirectory(std::string* error) = 0;

  // Runs `program` to completion as runProcess (subprocess.h) describes.
  virtual ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args) = 0;

  // The name of the user who owns `path` (what a symbolic link leads to),
  // from the system's user table; nothing, with the reason in `*error`, when
  // the file or its owner's entry cannot be found.
  // REQUIRES: error != nullptr.
  virtual std::optional<std::string> ownerName(const std::string& path, std::string* error) = 0;
};

// The real system. Holds no state; agentMain builds the one the agent uses.
class PosixEnv final : public Env {
 public:
  TimePoint now() override;
  ContinuousTime continuousNow() override;
  bool waitUntil(ContinuousTime deadline, int watched) override;
  std::optional<uint32_t> systemRandomBelow(uint32_t bound) override;
  std::optional<std::string> workingDirectory(std::string* error) override;
  ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args) override;
  std::optional<std::string> ownerName(const std::string& path, std::string* error) override;
};

}  // namespace dorvane
