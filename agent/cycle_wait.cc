#include "cycle_wait.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace dorvane {

CycleWait::CycleWait(Env& env, AddressWatch& watch, const PollSettings& poll, RandomDraws draws)
    : env_(env), watch_(watch), poll_(poll), draws_(draws) {}

void CycleWait::watchFromNow() {
  if (watch_.descriptor() < 0) {
    std::string error;
    if (!watch_.start(&error)) {
      if (!std::exchange(cannotStart_, true)) untoldWatchTrouble_ = std::move(error);
      return;
    }
    cannotStart_ = false;
    seen_.reset();  // nothing was heard while the watch was not running
  }
  if (seen_) return;
  if (std::optional<AddressReading> reading = readAddresses()) compareWith(std::move(reading->routable));
}

WaitResult CycleWait::waitFor(std::chrono::seconds wait) {
  WaitResult result;
  std::optional<Env::ContinuousTime> deadline;
  try {
    watchFromNow();
    // The wait's length is counted from here, after the watch's start-up.
    const Env::ContinuousTime now = env_.continuousNow();
    deadline = now + wait;
    result = waitWatching(now, *deadline);
  } catch (const std::exception&) {
    // Memory ran out (the addresses are text): the rest of the wait runs
    // on the clock alone.
    if (!deadline) deadline = env_.continuousNow() + wait;
    while (env_.continuousNow() < *deadline) env_.waitUntil(*deadline, -1);
  }
  result.watchTrouble = std::exchange(untoldWatchTrouble_, std::nullopt);
  result.readTrouble = std::exchange(untoldReadTrouble_, std::nullopt);
  return result;
}

WaitResult CycleWait::waitWatching(Env::ContinuousTime now, Env::ContinuousTime deadline) {
  std::optional<Env::ContinuousTime> judgeAt;  // when news taken is to be judged
  for (;;) {
    if (now >= deadline) {
      // The next cycle is compared with what it sees: read it now, news or
      // none, since some changes come without news. A reading that fails
      // leaves it unknown, to be read at the next wait's start. While the
      // watch is not running nothing is compared; its next start reads.
      // Only news that came while a judgement was pending (the wait then
      // watched the clock alone) is left to take first: otherwise the wait
      // just found none, and a quiet network saves the call.
      if (watch_.descriptor() >= 0) {
        std::optional<AddressReading> reading = readAddresses(/*takeNewsFirst=*/judgeAt.has_value());
        if (reading) {
          compareWith(std::move(reading->routable));
        } else {
          seen_.reset();
        }
      }
      return WaitResult{};
    }
    // The wait for a check's end is over: look again, and judge.
    if (!judgeAt && checkWaitEnds_ && now >= *checkWaitEnds_) judgeAt = now;
    if (judgeAt && now >= *judgeAt) {
      if (lastEarlyEnd_ && now < *lastEarlyEnd_ + poll_.earlyCycleSpacing) {
        judgeAt = *lastEarlyEnd_ + poll_.earlyCycleSpacing;
      } else {
        judgeAt.reset();
        std::optional<AddressReading> reading = readAddresses();
        now = env_.continuousNow();  // after the reading of the addresses
        if (!reading) continue;
        if (checkWaitEnds_) {
          // An address left out is still being checked: the news of the
          // check's end, or the end of the wait for it, brings the look
          // that judges.
          if (now < *checkWaitEnds_) continue;
          checksWaitedOut_.insert(checksWaitedOut_.end(), checksAwaited_.begin(), checksAwaited_.end());
          std::sort(checksWaitedOut_.begin(), checksWaitedOut_.end());
          checksAwaited_.clear();
          checkWaitEnds_.reset();
        }
        AddressSet& addresses = reading->routable;
        if (seen_ && addresses != *seen_) {
          // A set with no routable address reaches no one: no cycle for it.
          if (addresses.empty()) continue;
          compareWith(addresses);
          lastEarlyEnd_ = now;
          WaitResult result;
          result.end = WaitResult::End::addressesChanged;
          result.addresses = std::move(addresses);
          return result;
        }
        compareWith(std::move(addresses));
        continue;
      }
    }
    // While news waits for its judgement, more news changes nothing: the
    // wait then watches the clock alone. Waiting for a check's end, it
    // watches until the wait for it is over.
    bool readable;
    if (judgeAt) {
      readable = env_.waitUntil(std::min(*judgeAt, deadline), -1);
    } else {
      readable = env_.waitUntil(checkWaitEnds_ ? std::min(*checkWaitEnds_, deadline) : deadline,
                                watch_.descriptor());
    }
    const bool news = readable && watch_.takeNews();
    now = env_.continuousNow();
    if (news && !judgeAt) judgeAt = now + settle();
  }
}

std::optional<AddressReading> CycleWait::readAddresses(bool takeNewsFirst) {
  if (takeNewsFirst) (void)watch_.takeNews();  // the reading tells all the news before it
  std::string error;
  std::optional<AddressReading> reading = watch_.routableAddresses(&error);
  if (!reading) {
    // Nothing known of any check: later news, or the wait's end, reads again.
    checksAwaited_.clear();
    checkWaitEnds_.reset();
    if (!std::exchange(cannotRead_, true)) untoldReadTrouble_ = std::move(error);
    return std::nullopt;
  }
  cannotRead_ = false;
  // Addresses no longer being checked are forgotten: one that comes back
  // tentative is a new check, waited for again.
  const AddressSet& beingChecked = reading->beingChecked;
  AddressSet stillWaitedOut;
  std::set_intersection(checksWaitedOut_.begin(), checksWaitedOut_.end(), beingChecked.begin(), beingChecked.end(),
                        std::back_inserter(stillWaitedOut));
  checksWaitedOut_ = std::move(stillWaitedOut);
  checksAwaited_.clear();
  std::set_difference(beingChecked.begin(), beingChecked.end(), checksWaitedOut_.begin(), checksWaitedOut_.end(),
                      std::back_inserter(checksAwaited_));
  if (checksAwaited_.empty()) {
    checkWaitEnds_.reset();
  } else if (!checkWaitEnds_) {
    checkWaitEnds_ = env_.continuousNow() + poll_.addressCheckWaitMax;
  }
  return reading;
}

void CycleWait::compareWith(AddressSet addresses) { seen_ = std::move(addresses); }

Env::ContinuousTime CycleWait::settle() {
  return std::chrono::milliseconds(draws_.between(poll_.settleMin.count(), poll_.settleMax.count()));
}

}  // namespace dorvane
