#include "cycle_wait.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace dorvane {

CycleWait::CycleWait(Env& env, AddressWatch& watch, const PollSettings& poll, uint64_t seed)
    : env_(env), watch_(watch), poll_(poll), random_(seed) {}

WaitResult CycleWait::waitFor(std::chrono::seconds wait) {
  WaitResult result;
  std::optional<Env::ContinuousTime> deadline;
  try {
    startWatch(&result);
    // The wait's length is counted from here, after the watch's start-up.
    const Env::ContinuousTime now = env_.continuousNow();
    deadline = now + wait;
    return waitWatching(now, *deadline, std::move(result));
  } catch (const std::exception&) {
    // Memory ran out (the addresses are text): the rest of the wait runs
    // on the clock alone.
    if (!deadline) deadline = env_.continuousNow() + wait;
    while (env_.continuousNow() < *deadline) env_.waitUntil(*deadline, -1);
    return WaitResult{};
  }
}

WaitResult CycleWait::waitWatching(Env::ContinuousTime now, Env::ContinuousTime deadline, WaitResult result) {
  std::optional<Env::ContinuousTime> judgeAt;  // when news taken is to be judged
  for (;;) {
    if (now >= deadline) {
      if (judgeAt) {
        std::optional<AddressSet> addresses = readAddresses(&result);
        if (addresses) seen_ = std::move(addresses);
      }
      return result;
    }
    if (judgeAt && now >= *judgeAt) {
      if (lastEarlyEnd_ && now < *lastEarlyEnd_ + poll_.earlyCycleSpacing) {
        judgeAt = *lastEarlyEnd_ + poll_.earlyCycleSpacing;
      } else {
        judgeAt.reset();
        std::optional<AddressSet> addresses = readAddresses(&result);
        if (addresses && seen_ && *addresses != *seen_) {
          seen_ = addresses;
          lastEarlyEnd_ = now;
          result.end = WaitResult::End::addressesChanged;
          result.addresses = std::move(*addresses);
          return result;
        }
        if (addresses) seen_ = std::move(addresses);
        now = env_.continuousNow();  // after the reading of the addresses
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
    if (news && !judgeAt) judgeAt = now + settle();
  }
}

void CycleWait::startWatch(WaitResult* result) {
  if (watch_.descriptor() >= 0) return;
  std::string error;
  if (!watch_.start(&error)) {
    noteTrouble(error, result);
    return;
  }
  seen_ = readAddresses(result);
}

std::optional<AddressSet> CycleWait::readAddresses(WaitResult* result) {
  const bool freshNews = watch_.takeNews();
  const bool recheck = std::exchange(rechecking_, false);
  std::string error;
  std::optional<AddressReading> reading = watch_.routableAddresses(&error);
  if (!reading) {
    noteTrouble(error, result);
    return std::nullopt;
  }
  inTrouble_ = false;
  recheckDue_ = reading->tentativeLeftOut && (!recheck || freshNews);
  return std::move(reading->routable);
}

void CycleWait::noteTrouble(const std::string& error, WaitResult* result) {
  if (!inTrouble_) result->watchTrouble = error;
  inTrouble_ = true;
}

Env::ContinuousTime CycleWait::settle() {
  std::uniform_int_distribution<int64_t> milliseconds(poll_.settleMin.count(), poll_.settleMax.count());
  return std::chrono::milliseconds(milliseconds(random_));
}

}  // namespace dorvane
