#include "cycle_wait.h"

#include <algorithm>
#include <exception>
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
      // The next cycle is compared with what it sees: read it now if it may
      // have changed. A reading that fails leaves it unknown, to be read at
      // the next wait's start.
      if (judgeAt || seenMayBeStale_) {
        std::optional<AddressReading> reading = readAddresses();
        if (reading) {
          compareWith(std::move(reading->routable));
        } else {
          seen_.reset();
        }
      }
      return WaitResult{};
    }
    if (judgeAt && now >= *judgeAt) {
      if (lastEarlyEnd_ && now < *lastEarlyEnd_ + poll_.earlyCycleSpacing) {
        judgeAt = *lastEarlyEnd_ + poll_.earlyCycleSpacing;
      } else {
        judgeAt.reset();
        std::optional<AddressReading> reading = readAddresses();
        now = env_.continuousNow();  // after the reading of the addresses
        // Incomplete, with one more look to come: that look judges.
        if (!reading || recheckDue_) continue;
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
    if (recheckDue_ && !judgeAt) {
      recheckDue_ = false;
      rechecking_ = true;
      judgeAt = now + settle();
    }
    // While news waits for its judgement, more news changes nothing: the
    // wait then watches the clock alone.
    const bool readable = judgeAt ? env_.waitUntil(std::min(*judgeAt, deadline), -1)
                                  : env_.waitUntil(deadline, watch_.descriptor());
    const bool news = readable && watch_.takeNews();
    now = env_.continuousNow();
    if (news) seenMayBeStale_ = true;
    if (news && !judgeAt) judgeAt = now + settle();
  }
}

std::optional<AddressReading> CycleWait::readAddresses() {
  const bool freshNews = watch_.takeNews();
  if (freshNews) seenMayBeStale_ = true;
  const bool recheck = std::exchange(rechecking_, false);
  std::string error;
  std::optional<AddressReading> reading = watch_.routableAddresses(&error);
  if (!reading) {
    seenMayBeStale_ = true;
    if (!std::exchange(cannotRead_, true)) untoldReadTrouble_ = std::move(error);
    return std::nullopt;
  }
  cannotRead_ = false;
  recheckDue_ = reading->tentativeLeftOut && (!recheck || freshNews);
  return reading;
}

void CycleWait::compareWith(AddressSet addresses) {
  seen_ = std::move(addresses);
  seenMayBeStale_ = false;
}

Env::ContinuousTime CycleWait::settle() {
  return std::chrono::milliseconds(draws_.between(poll_.settleMin.count(), poll_.settleMax.count()));
}

}  // namespace dorvane
