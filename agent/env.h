// The agent's view of time. Everything that reads the clock or waits goes
// through an Env, so tests can hand in a clock they set themselves and a
// sleeper that returns at once.
#pragma once

#include <chrono>

namespace dorvane {

class Env {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Env() = default;

  // The current wall-clock time.
  virtual TimePoint now() = 0;

  // Blocks the calling thread for the given number of seconds.
  virtual void sleepSeconds(int seconds) = 0;

  // The real clock and sleep of this machine. Lives for the whole process.
  static Env& system();
};

}  // namespace dorvane
