// Every test helper at once, for test files that have not yet said which
// they use. New tests include what they need instead: the fake beside its
// seam (env_fake.h, logger_fake.h, resolver_fake.h), test_helpers.h and
// loopback_servers.h (tests/support/).
#pragma once

#include "env_fake.h"
#include "logger_fake.h"
#include "loopback_servers.h"
#include "resolver_fake.h"
#include "test_helpers.h"
#include "unique_fd.h"

namespace dorvane::testing {
// The tests' old name for a descriptor's owner; new code says UniqueFd.
using Fd = UniqueFd;
}  // namespace dorvane::testing
