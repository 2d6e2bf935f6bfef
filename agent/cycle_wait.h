// The wait between poll cycles. It lasts what the cycle asked for, counted
// on the continuous clock (time asleep counts, setting the date changes
// nothing), unless the machine's routable addresses change meanwhile: then,
// after a short settle, the wait ends early so that the server hears of the
// new address within seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "address_watch.h"
#include "env.h"
#include "random_draws.h"
#include "settings.h"

namespace dorvane {

struct WaitResult {
  enum class End {
    timeUp,            // the full wait ran
    addressesChanged,  // the routable addresses differ from those the last cycle saw
  };
  End end = End::timeUp;
  // For addressesChanged: the routable addresses now, never none.
  AddressSet addresses;
  // Why the watch cannot be started, on the first wait of each spell in
  // which it cannot (to be logged once, not at every cycle).
  std::optional<std::string> watchTrouble;
  // Why the addresses cannot be read while the watch runs, on the first
  // wait of each spell of failed readings.
  std::optional<std::string> readTrouble;
};

class CycleWait {
 public:
  // `draws` spreads the settle (settings: poll.settleMin..settleMax) so
  // that machines whose addresses change together do not all report at
  // once.
  // REQUIRES: `env` and `watch` outlive this.
  CycleWait(Env& env, AddressWatch& watch, const PollSettings& poll, RandomDraws draws);

  // Starts the watch when it is not running and reads the addresses the
  // next cycle is compared with, when they are not known. Called before the
  // first cycle, so that a change while it runs ends the first wait; each
  // wait calls it too. Trouble is handed out with the next wait's result.
  // Never throws for the watch's sake.
  void watchFromNow();

  // Waits `wait` from now, unless the routable addresses change first
  // (judged after the settle; at most one early end per
  // poll.earlyCycleSpacing). Begins with watchFromNow. Never throws for the
  // watch's sake.
  //
  // What a wait compares with is the set read last before the cycle that
  // came before it: read before the first cycle, or at an early end, or at
  // the end of the wait before, which reads the set whenever the watch runs
  // (a change the system never announces, or whose news was lost, is seen
  // there, one cycle late at most, and a change back is then news to
  // judge); when that reading failed, at the start of this wait. The
  // reading at a wait's end ends nothing itself: the next cycle, about to
  // run, reports from whatever addresses the machine has.
  //
  // The settle runs from the first news of a batch; news during it does
  // not prolong it. A settle that ends within poll.earlyCycleSpacing of the
  // last early end waits for the spacing to run out, then judges. A reading
  // ends the wait only when it differs from the set compared with, and
  // - it holds a routable address: with none the next cycle can reach no
  //   one, so the wait goes on, and the set compared with stays as it was
  //   (the address back ends nothing, a new one ends the wait after its
  //   own settle);
  // - no address it left out is still being checked for duplicates: the
  //   end of that check is news (the address turns usable, or is found a
  //   duplicate), so the look waits for it, watching, and the settle after
  //   that news judges; but for poll.addressCheckWaitMax from the first
  //   look that left the address out at most (in this wait or the next),
  //   then it judges without it. An address whose check outlasted that is
  //   not waited for again.
  // A reading that fails ends nothing; its trouble is told once per spell.
  // On a quiet network a wait reads the set once, at its end, and waits
  // once, on one timer.
  // REQUIRES: poll.settleMin <= poll.settleMax.
  WaitResult waitFor(std::chrono::seconds wait);

 private:
  WaitResult waitWatching(Env::ContinuousTime now, Env::ContinuousTime deadline);
  // Takes what news is left (with `takeNewsFirst`), then reads the
  // addresses; nothing when they cannot be read. Notes addresses left out
  // while still being checked, and when to stop waiting for them.
  std::optional<AddressReading> readAddresses(bool takeNewsFirst = true);
  // The set the next cycles are compared with is now `addresses`.
  void compareWith(AddressSet addresses);
  Env::ContinuousTime settle();

  Env& env_;
  AddressWatch& watch_;
  const PollSettings& poll_;
  RandomDraws draws_;
  // The addresses the last cycle saw; nothing while they are unknown.
  std::optional<AddressSet> seen_;
  std::optional<Env::ContinuousTime> lastEarlyEnd_;
  // The last reading left out an address still being checked: no look
  // judges before this, unless that check is over.
  std::optional<Env::ContinuousTime> checkWaitEnds_;
  // Addresses whose check outlasted the wait for it: not waited for again
  // while they stay tentative.
  AddressSet checksWaitedOut_;
  // Those of the last reading's addresses being checked still waited for.
  AddressSet checksAwaited_;
  // Spells of trouble, and trouble not yet handed out.
  bool cannotStart_ = false;
  bool cannotRead_ = false;
  std::optional<std::string> untoldWatchTrouble_;
  std::optional<std::string> untoldReadTrouble_;
};

}  // namespace dorvane
