// The agent's built-in values as a default build has them, written out once
// for every test, as the README and the cache defaults in CMakeLists.txt
// state them. Tests compare what the agent uses with these, never with the
// generated constants the agent itself is built from (build_config.h), so a
// slip in a default, in the generated header or in Settings fails a test.
//
// A build may be configured with another value on purpose (the Mac trial
// build's -DDORVANE_SERVER_HOST=localhost): its agent must then use that one,
// as the CMake cache has it (build_choices.h, generated). Whether a value is
// the default is what CMake recorded when the entry was made (CMakeLists.txt),
// never a comparison with the default there: a slip in a CACHE line still
// counts as the default, and fails against the literal; only a value given
// to CMake (-D, a preset, an initial cache) lets a check of the defaults skip.
#pragma once

#include <string>
#include <string_view>

#include "build_choices.h"

namespace dorvane::testing {

inline constexpr std::string_view kDefaultServerHost = "drv.kestrow.com";
inline constexpr std::string_view kDefaultHomepage = "https://www.kestrow.com";
inline constexpr std::string_view kDefaultContact = "support@kestrow.com";
inline constexpr std::string_view kVersion = "1.0.7";  // the CMake project version

// What the agent of this build must use: the default, unless the build was
// configured with another value.
inline std::string expectedServerHost() {
  return std::string(configured::kServerHostIsDefault ? kDefaultServerHost : configured::kServerHost);
}
inline std::string expectedHomepage() {
  return std::string(configured::kHomepageIsDefault ? kDefaultHomepage : configured::kHomepage);
}
inline std::string expectedContact() {
  return std::string(configured::kContactIsDefault ? kDefaultContact : configured::kContact);
}

// Empty when this build takes every default; otherwise says which it does
// not, for a test that checks the defaults themselves to skip with.
inline std::string valuesConfiguredOtherwise() {
  std::string which;
  auto note = [&](bool isDefault, const char* variable, const char* value) {
    if (isDefault) return;
    which += which.empty() ? "" : ", ";
    which += std::string(variable) + "=" + value;
  };
  note(configured::kServerHostIsDefault, "DORVANE_SERVER_HOST", configured::kServerHost);
  note(configured::kHomepageIsDefault, "DORVANE_HOMEPAGE", configured::kHomepage);
  note(configured::kContactIsDefault, "DORVANE_CONTACT", configured::kContact);
  return which;
}

}  // namespace dorvane::testing
