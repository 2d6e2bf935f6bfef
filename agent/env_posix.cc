#include "env.h"

#include <thread>

namespace dorvane {
namespace {

class SystemEnv final : public Env {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }

  void sleepSeconds(int seconds) override {
    // sleep_for resumes after signals, so the full wait always elapses.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
};

}  // namespace

Env& Env::system() {
  static SystemEnv* env = new SystemEnv;  // never destroyed: used until exit
  return *env;
}

}  // namespace dorvane
