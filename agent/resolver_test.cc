#include "resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "test_util.h"

namespace dorvane {
namespace {

using std::chrono::milliseconds;
using namespace dorvane::testing;

// Threads of this process, where the system can tell; -1 elsewhere.
int threadCount() {
#if defined(__linux__)
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
#else
  return -1;
#endif
}

class ThrowingLookup final : public HostLookup {
 public:
  std::vector<SocketAddress> lookUp(const std::string&, int, std::string*) override {
    throw std::runtime_error("x");
  }
};

TEST(ResolverTest, PassesOnTheLookupsAnswer) {
  auto answersLookup = std::make_shared<FixedLookup>(std::vector<SocketAddress>{ipv4Address("127.0.0.1", 19002)});
  Resolver answers(answersLookup, 4);
  Resolver fails(std::make_shared<FixedLookup>(std::vector<SocketAddress>{}, "Name or service not known"), 4);
  Resolver empty(std::make_shared<FixedLookup>(std::vector<SocketAddress>{}), 4);
  Resolver throws(std::make_shared<ThrowingLookup>(), 4);

  std::string error;
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  std::vector<SocketAddress> addresses = answers.resolve("server.test", 19002, deadline, &error);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(formatAddress(addresses[0]), "127.0.0.1:19002");
  EXPECT_EQ(answersLookup->asked(), std::vector<std::string>{"server.test:19002"});

  EXPECT_TRUE(fails.resolve("server.test", 19002, deadline, &error).empty());
  EXPECT_EQ(error, "lookup server.test: Name or service not known");
  EXPECT_TRUE(empty.resolve("server.test", 19002, deadline, &error).empty());
  EXPECT_EQ(error, "lookup server.test: no addresses");
  EXPECT_TRUE(throws.resolve("server.test", 19002, deadline, &error).empty());
  EXPECT_EQ(error, "lookup server.test: look-up failed");
}

// Counts look-ups per thread: a helper that is kept sees every look-up, a
// fresh thread per look-up sees only its own.
class PerThreadCountingLookup final : public HostLookup {
 public:
  std::vector<SocketAddress> lookUp(const std::string&, int port, std::string*) override {
    static thread_local int lookupsOnThisThread = 0;
    mostOnOneThread = std::max(mostOnOneThread, ++lookupsOnThisThread);
    return {ipv4Address("127.0.0.1", port)};
  }
  int mostOnOneThread = 0;  // written by the helper, read after each answer
};

TEST(ResolverTest, ReusesOneHelperThreadAndLetsItGoWithTheResolver) {
  auto lookup = std::make_shared<PerThreadCountingLookup>();
  int threadsWithHelper = -1;
  {
    Resolver resolver(lookup, 4);
    std::string error;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(resolver.resolve("server.test", 19002, SteadyClock::now() + std::chrono::seconds(2), &error).size(),
                1u);
    }
    EXPECT_EQ(lookup->mostOnOneThread, 5);
    threadsWithHelper = threadCount();
  }
  if (threadsWithHelper > 0) {
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsWithHelper - 1; }));
  }
}

TEST(ResolverTest, AbandonsAHungLookupAtTheDeadlineAndCapsTheThreadsLeftBehind) {
  auto gate = std::make_shared<GatedLookup>();
  Resolver resolver(gate, 4);
  std::string error;

  for (int i = 0; i < 4; ++i) {
    auto start = SteadyClock::now();
    EXPECT_TRUE(resolver.resolve("hung.test", 19002, start + milliseconds(150), &error).empty());
    EXPECT_EQ(error, "lookup hung.test: i/o timeout");
    EXPECT_GE(secondsSince(start), 0.14);
    EXPECT_LT(secondsSince(start), 0.5);
  }
  EXPECT_EQ(resolver.runningLookups(), 4);

  // With four look-ups stranded, the next call starts no thread and does not wait.
  const int threadsAtCap = threadCount();
  auto start = SteadyClock::now();
  EXPECT_TRUE(resolver.resolve("hung.test", 19002, start + std::chrono::seconds(2), &error).empty());
  EXPECT_LT(secondsSince(start), 0.1);
  EXPECT_EQ(error, "lookup hung.test: too many earlier look-ups still unanswered");
  EXPECT_EQ(resolver.runningLookups(), 4);
  EXPECT_EQ(threadCount(), threadsAtCap);

  // Once the resolver answers, the stranded threads end and the next look-up works.
  gate->open();
  EXPECT_TRUE(eventually([&] { return resolver.runningLookups() == 0; }));
  if (threadsAtCap > 0) {
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsAtCap - 4; }));
  }
  EXPECT_FALSE(resolver.resolve("hung.test", 19002, SteadyClock::now() + std::chrono::seconds(2), &error).empty());
}

TEST(ResolverTest, AnAbandonedLookupMayOutliveItsResolver) {
  auto gate = std::make_shared<GatedLookup>();
  const int threadsBefore = threadCount();
  {
    Resolver resolver(gate, 4);
    std::string error;
    EXPECT_TRUE(resolver.resolve("hung.test", 1, SteadyClock::now() + milliseconds(50), &error).empty());
  }
  gate->open();
  if (threadsBefore > 0) {
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));
  }
}

TEST(GetaddrinfoLookupTest, NumericAddressesNeedNoNameService) {
  struct Case {
    const char* host;
    const char* expected;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:19002"}, Case{"::1", "[::1]:19002"}}) {
    std::string error;
    std::vector<SocketAddress> addresses = GetaddrinfoLookup().lookUp(c.host, 19002, &error);
    EXPECT_EQ(error, "") << c.host;
    ASSERT_EQ(addresses.size(), 1u) << c.host;
    EXPECT_EQ(formatAddress(addresses[0]), c.expected);
  }
}

}  // namespace
}  // namespace dorvane
