#include "resolver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "failing_allocations.h"
#include "resolver_fake.h"
#include "test_helpers.h"

// --- Address lists, counted ------------------------------------------------
// This test program stands between the code under test and the system's
// getaddrinfo and freeaddrinfo (a program's own definitions come before the
// C library's) to count the address lists handed out and freed; every call
// is passed on unchanged.

namespace {

std::atomic<int> addressListsHandedOut{0};
std::atomic<int> addressListsFreed{0};

// The next definition of `name` after this program's: the C library's.
template <typename Function>
Function nextDefinition(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

}  // namespace

extern "C" int getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
  using Getaddrinfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Getaddrinfo system = nextDefinition<Getaddrinfo>("getaddrinfo");
  const int status = system(host, service, hints, list);
  if (status == 0) ++addressListsHandedOut;
  return status;
}

// As the C library declares it (noexcept on glibc, not on macOS).
extern "C" void freeaddrinfo(addrinfo* list) noexcept(noexcept(::freeaddrinfo(nullptr))) {
  using Freeaddrinfo = void (*)(addrinfo*);
  static const Freeaddrinfo system = nextDefinition<Freeaddrinfo>("freeaddrinfo");
  if (list != nullptr) ++addressListsFreed;
  system(list);
}

namespace dorvane {
namespace {

using std::chrono::milliseconds;
using namespace dorvane::testing;

// Threads that have run a look-up and not ended yet. A thread joins the
// count at its first look-up and leaves it as it ends (a thread-local
// object's destructor), so the count needs nothing from the system.
std::atomic<int> liveLookupThreads{0};

void countThisThread() {
  struct Counted {
    Counted() { ++liveLookupThreads; }
    ~Counted() { --liveLookupThreads; }
  };
  thread_local Counted counted;
  (void)counted;
}

// Another look-up, with its threads counted.
class CountedLookup final : public HostLookup {
 public:
  explicit CountedLookup(std::shared_ptr<HostLookup> inner) : inner_(std::move(inner)) {}
  std::vector<SocketAddress> lookUp(const std::string& host, int port, std::string* error) override {
    countThisThread();
    return inner_->lookUp(host, port, error);
  }

 private:
  const std::shared_ptr<HostLookup> inner_;
};

bool liveLookupThreadsAre(int count) {
  return eventually([count] { return liveLookupThreads.load() == count; });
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
    countThisThread();
    static thread_local int lookupsOnThisThread = 0;
    mostOnOneThread = std::max(mostOnOneThread, ++lookupsOnThisThread);
    return {ipv4Address("127.0.0.1", port)};
  }
  int mostOnOneThread = 0;  // written by the helper, read after each answer
};

TEST(ResolverTest, ReusesOneHelperThreadAndLetsItGoWithTheResolver) {
  auto lookup = std::make_shared<PerThreadCountingLookup>();
  {
    Resolver resolver(lookup, 4);
    std::string error;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(resolver.resolve("server.test", 19002, SteadyClock::now() + std::chrono::seconds(2), &error).size(),
                1u);
    }
    EXPECT_EQ(lookup->mostOnOneThread, 5);
    EXPECT_EQ(liveLookupThreads.load(), 1);
  }
  EXPECT_TRUE(liveLookupThreadsAre(0));
}

TEST(ResolverTest, AbandonsAHungLookupAtTheDeadlineAndCapsTheThreadsLeftBehind) {
  auto gate = std::make_shared<GatedLookup>();
  Resolver resolver(std::make_shared<CountedLookup>(gate), 4);
  std::string error;

  for (int i = 0; i < 4; ++i) {
    auto start = SteadyClock::now();
    EXPECT_TRUE(resolver.resolve("hung.test", 19002, start + milliseconds(150), &error).empty());
    EXPECT_EQ(error, "lookup hung.test: i/o timeout");
    EXPECT_GE(secondsSince(start), 0.14);
    EXPECT_LT(secondsSince(start), 0.5);
  }
  EXPECT_EQ(gate->waiting(), 4);
  EXPECT_TRUE(liveLookupThreadsAre(4));

  // With four look-ups stranded, the next call starts no thread and does not wait.
  auto start = SteadyClock::now();
  EXPECT_TRUE(resolver.resolve("hung.test", 19002, start + std::chrono::seconds(2), &error).empty());
  EXPECT_LT(secondsSince(start), 0.1);
  EXPECT_EQ(error, "lookup hung.test: too many earlier look-ups still unanswered");
  EXPECT_EQ(gate->waiting(), 4);
  std::this_thread::sleep_for(milliseconds(50));  // time for a thread started by mistake to show
  EXPECT_EQ(liveLookupThreads.load(), 4);

  // Once the resolver answers, the stranded threads end and the next look-up works.
  gate->open();
  EXPECT_TRUE(eventually([&] { return gate->waiting() == 0; }));
  EXPECT_TRUE(liveLookupThreadsAre(0));
  EXPECT_FALSE(resolver.resolve("hung.test", 19002, SteadyClock::now() + std::chrono::seconds(2), &error).empty());
}

TEST(ResolverTest, AnAbandonedLookupMayOutliveItsResolver) {
  auto gate = std::make_shared<GatedLookup>();
  {
    Resolver resolver(std::make_shared<CountedLookup>(gate), 4);
    std::string error;
    EXPECT_TRUE(resolver.resolve("hung.test", 1, SteadyClock::now() + milliseconds(50), &error).empty());
  }
  EXPECT_TRUE(liveLookupThreadsAre(1));  // the abandoned look-up's thread lives on
  gate->open();
  EXPECT_TRUE(liveLookupThreadsAre(0));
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

// Memory can run out while the address list is copied; the list must be
// freed all the same. Each allocation of the look-up fails in turn, the
// first, then the second, until one look-up gets through.
TEST(GetaddrinfoLookupTest, FreesTheAddressListWhateverAllocationFails) {
  if (!FailingAllocations::available()) {
    GTEST_SKIP() << "this build cannot make allocations fail (the thread sanitizer keeps its own operator new)";
  }
  bool failedHoldingAList = false;
  for (long allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 1000) << "the look-up never got through";
    SCOPED_TRACE("allocation " + std::to_string(allowed) + " fails");
    const int handedOutBefore = addressListsHandedOut.load();
    const int freedBefore = addressListsFreed.load();
    std::vector<SocketAddress> addresses;
    std::string error;
    bool ranOut = false;
    {
      FailingAllocations failing(allowed);
      try {
        addresses = GetaddrinfoLookup().lookUp("127.0.0.1", 19002, &error);
      } catch (const std::bad_alloc&) {
        ranOut = true;
      }
    }
    const int handedOut = addressListsHandedOut.load() - handedOutBefore;
    EXPECT_LE(handedOut, 1);
    EXPECT_EQ(addressListsFreed.load() - freedBefore, handedOut) << "an address list was left behind";
    if (!ranOut) {
      EXPECT_EQ(error, "");
      ASSERT_EQ(addresses.size(), 1u);
      EXPECT_EQ(formatAddress(addresses[0]), "127.0.0.1:19002");
      break;
    }
    failedHoldingAList = failedHoldingAList || handedOut == 1;
  }
  EXPECT_TRUE(failedHoldingAList) << "no allocation failed while the list was held: nothing was tested";
}

// Without memory running out too, every list is freed once: a failed
// look-up is handed none, a good one one.
TEST(GetaddrinfoLookupTest, FreesEachAddressListOnce) {
  const int handedOutBefore = addressListsHandedOut.load();
  const int freedBefore = addressListsFreed.load();
  std::string error;
  EXPECT_TRUE(GetaddrinfoLookup().lookUp("", 19002, &error).empty());  // no name at all
  EXPECT_NE(error, "");
  EXPECT_EQ(GetaddrinfoLookup().lookUp("::1", 19002, &error).size(), 1u);
  EXPECT_EQ(addressListsHandedOut.load() - handedOutBefore, 1);
  EXPECT_EQ(addressListsFreed.load() - freedBefore, 1);
}

}  // namespace
}  // namespace dorvane
