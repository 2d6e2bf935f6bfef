// The wait between poll cycles. It lasts what the cycle asked for, counted
// on the continuous clock (time asleep counts, setting the date changes
// nothing), unless the machine's routable addresses change meanwhile: then,
// after a short settle, the wait ends early so that the server hears of the
// new address within seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "address_watch.h"
#include "env.h"
#include "settings.h"

namespace dorvane {

struct WaitResult {
  enum class End {
    timeUp,            // the full wait ran
    addressesChanged,  // the routable addresses differ from those the last cycle saw
  };
  End end = End::timeUp;
  // For addressesChanged: the routable addresses now.
  AddressSet addresses;
  // Why the watch is not running, set on the first wait of each spell in
  // which it cannot be started (to be logged once, not at every cycle).
  std::optional<std::string> watchTrouble;
};

class CycleWait {
 public:
  // `seed` spreads the settle (settings: poll.settleMin..settleMax) so that
  // machines whose addresses change together do not all report at once.
  // REQUIRES: `env` and `watch` outlive this.
  CycleWait(Env& env, AddressWatch& watch, const PollSettings& poll, uint64_t seed);

  // Waits `wait` from now, unless the routable addresses change first
  // (judged after the settle; at most one early end per
  // poll.earlyCycleSpacing). Tries to start the watch when it is not
  // running. Never throws for the watch's sake.
  //
  // The settle runs from the first news of a batch; news during it does
  // not prolong it. A settle that ends within poll.earlyCycleSpacing of the
  // last early end waits for the spacing to run out, then judges. A wait
  // that ends by time with news not yet judged reads the addresses first,
  // so that the next wait compares with what the next cycle sees. A
  // reading that left out an address still tentative brings one more look
  // after another settle (in this wait or the next), as no news may tell
  // when it turns usable; that look brings no other, unless news came
  // meanwhile. On a quiet network a wait reads nothing and waits once, on
  // one timer.
  // REQUIRES: poll.settleMin <= poll.settleMax.
  WaitResult waitFor(std::chrono::seconds wait);

 private:
  WaitResult waitWatching(Env::ContinuousTime now, Env::ContinuousTime deadline, WaitResult result);
  // Starts the watch when it is not running, and then reads the addresses
  // the cycles are compared with from now on.
  void startWatch(WaitResult* result);
  // Takes what news is left, then reads the addresses; nothing when they
  // cannot be read. Notes whether to look once more for an address left
  // out as tentative.
  std::optional<AddressSet> readAddresses(WaitResult* result);
  // Hands `error` to the caller when it begins a spell of trouble.
  void noteTrouble(const std::string& error, WaitResult* result);
  Env::ContinuousTime settle();

  Env& env_;
  AddressWatch& watch_;
  const PollSettings& poll_;
  std::mt19937_64 random_;
  // The addresses the last cycle saw; nothing while they are unknown.
  std::optional<AddressSet> seen_;
  std::optional<Env::ContinuousTime> lastEarlyEnd_;
  // A reading left out an address still tentative: look once more.
  bool recheckDue_ = false;
  // The judgement pending is that look.
  bool rechecking_ = false;
  bool inTrouble_ = false;
};

}  // namespace dorvane
