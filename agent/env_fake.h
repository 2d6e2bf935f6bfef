// The fake Env the tests hand in: clocks the test sets, a wait that only
// records, and scripted answers for everything else.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env.h"

namespace dorvane::testing {

// A clock the test sets (optionally moving on by a tick at every reading), a
// continuous clock and a wait that only record what they were asked and
// move that clock on, a random source that hands out numbers the test
// lists (and fails once they run out: by default at once, so that draws
// come from their seeded fallback), a working directory the test
// chooses, a process runner that hands back a scripted result, and file
// owners the test names (by default every owner look-up fails).
class FakeEnv final : public Env {
 public:
  // Thrown by waitUntil once `stopAfterWaits` waits have been recorded (and
  // by every wait after), to end an endless loop.
  struct Stop {};

  explicit FakeEnv(int64_t millisecondsSinceEpoch = 0, int64_t tickPerRead = 0)
      : now_(millisecondsSinceEpoch), tick_(tickPerRead) {}

  TimePoint now() override { return TimePoint(std::chrono::milliseconds(now_.fetch_add(tick_))); }
  void set(int64_t millisecondsSinceEpoch) { now_ = millisecondsSinceEpoch; }

  // The continuous clock, separate from the wall clock above: a test moves
  // one without the other to stand for sleep or for setting the date.
  ContinuousTime continuousNow() override { return ContinuousTime(continuous_.load()); }
  void setContinuous(ContinuousTime value) { continuous_ = value.count(); }

  // Records the wait, then lets the continuous clock move on at once: to
  // the deadline, or to the first time in `readableFrom` (the watched
  // descriptor turns readable then, whatever it is) when that comes first.
  // With `asleepInNextWait` set, the machine first sleeps that long in the
  // wait, and the wait ends at wake if it fell due meanwhile.
  bool waitUntil(ContinuousTime deadline, int watched) override {
    waits.push_back({deadline, watched});
    if (stopAfterWaits != 0 && waits.size() >= stopAfterWaits) throw Stop{};
    const ContinuousTime awake = continuousNow() + std::exchange(asleepInNextWait, ContinuousTime(0));
    if (watched >= 0 && !readableFrom.empty() && *readableFrom.begin() <= std::max(deadline, awake)) {
      setContinuous(std::max(awake, *readableFrom.begin()));
      return true;
    }
    setContinuous(std::max(awake, deadline));
    return false;
  }
  struct Wait {
    ContinuousTime deadline;
    int watched;
  };
  std::vector<Wait> waits;
  size_t stopAfterWaits = 0;  // 0: never stop
  ContinuousTime asleepInNextWait{0};
  // When a watched descriptor is readable: from each of these times on,
  // until whoever reads it (the fake address watch) takes the entry out.
  std::multiset<ContinuousTime> readableFrom;

  // The next of `randomValues`, below `bound` (its remainder), taken out;
  // nothing when none is left: the source fails.
  std::optional<uint32_t> systemRandomBelow(uint32_t bound) override {
    ++randomAsked;
    if (randomValues.empty()) return std::nullopt;
    const uint32_t value = randomValues.front();
    randomValues.pop_front();
    return value % bound;
  }
  std::deque<uint32_t> randomValues;
  int randomAsked = 0;

  std::optional<std::string> workingDirectory(std::string* error) override {
    ++workingDirectoryAsked;
    if (!workingDirectoryValue) *error = workingDirectoryError;
    return workingDirectoryValue;
  }

  ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    processCalls.push_back(call);
    return processResult;
  }

  std::optional<std::string> ownerName(const std::string& path, std::string* error) override {
    ownerAsked.push_back(path);
    if (!ownerNameValue) *error = ownerNameError;
    return ownerNameValue;
  }

  std::optional<std::string> ownerNameValue;  // the same for every path; nothing: the look-up fails
  std::string ownerNameError = "no such user";
  std::vector<std::string> ownerAsked;  // paths, in order

  std::optional<std::string> workingDirectoryValue = "/tmp";
  std::string workingDirectoryError;
  int workingDirectoryAsked = 0;

  ProcessResult processResult;
  std::vector<std::vector<std::string>> processCalls;  // program, then arguments

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> continuous_{0};  // nanoseconds
  const int64_t tick_;
};

// A successful run of a program that printed `output`.
inline ProcessResult exitedWith(int status, std::string output = "") {
  ProcessResult result;
  result.started = true;
  result.exited = true;
  result.exitStatus = status;
  result.output = std::move(output);
  return result;
}

}  // namespace dorvane::testing
