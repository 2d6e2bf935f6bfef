// The fake AddressWatch the tests hand in: the machine's addresses change
// when the test says, on the fake continuous clock of a FakeEnv, whose wait
// sees the watch's descriptor turn readable at those times.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "address_watch.h"
#include "env_fake.h"

namespace dorvane::testing {

class FakeAddressWatch final : public AddressWatch {
 public:
  static constexpr int kDescriptor = 1000;  // what descriptor() hands out while watching

  FakeAddressWatch(FakeEnv& env, AddressSet addresses) : env_(env), reading_{std::move(addresses), {}} {}

  // At continuous time `at` the addresses become `addresses`, and news of
  // it is there to be taken (the descriptor is readable from then on).
  void changeAt(Env::ContinuousTime at, AddressSet addresses) {
    changes_.emplace(at, AddressReading{std::move(addresses), {}});
    env_.readableFrom.insert(at);
  }

  // The same, with `beingChecked` left out of `addresses` while still
  // being checked for duplicates (tentative).
  void changeWithCheckAt(Env::ContinuousTime at, AddressSet addresses, AddressSet beingChecked) {
    changes_.emplace(at, AddressReading{std::move(addresses), std::move(beingChecked)});
    env_.readableFrom.insert(at);
  }

  // At `at` the addresses become `addresses`, with no news of it: a change
  // the system does not announce, or news lost.
  void changeWithoutNewsAt(Env::ContinuousTime at, AddressSet addresses) {
    changes_.emplace(at, AddressReading{std::move(addresses), {}});
  }

  bool start(std::string* error) override {
    ++starts;
    if (!startErrors.empty()) {
      *error = startErrors.front();
      startErrors.pop_front();
      return false;
    }
    watching_ = true;
    return true;
  }

  int descriptor() const override { return watching_ ? kDescriptor : -1; }

  // News of every change due by now. With `breakAtNextNews`, the watch
  // breaks instead (and says there may be news).
  bool takeNews() override {
    ++newsTaken;
    if (!watching_) return false;
    const auto end = env_.readableFrom.upper_bound(env_.continuousNow());
    const bool news = end != env_.readableFrom.begin();
    env_.readableFrom.erase(env_.readableFrom.begin(), end);
    if (news && breakAtNextNews) {
      watching_ = false;
      breakAtNextNews = false;
    }
    return news;
  }

  std::optional<AddressReading> routableAddresses(std::string* error) override {
    ++reads;
    if (!readErrors.empty()) {
      *error = readErrors.front();
      readErrors.pop_front();
      return std::nullopt;
    }
    const auto end = changes_.upper_bound(env_.continuousNow());
    for (auto it = changes_.begin(); it != end; ++it) reading_ = it->second;
    changes_.erase(changes_.begin(), end);
    return reading_;
  }

  std::deque<std::string> startErrors;  // the next starts fail with these
  std::deque<std::string> readErrors;   // the next reads fail with these
  bool breakAtNextNews = false;
  int starts = 0;
  int reads = 0;
  int newsTaken = 0;

 private:
  FakeEnv& env_;
  AddressReading reading_;
  std::multimap<Env::ContinuousTime, AddressReading> changes_;
  bool watching_ = false;
};

}  // namespace dorvane::testing
