#include "tcp_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <algorithm>
#include <future>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "loopback_test_util.h"

namespace dorvane {
namespace {

using std::chrono::milliseconds;
using namespace dorvane::testing;

// Hands out the same addresses for every name, at once.
class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(std::vector<SocketAddress> addresses) : addresses_(std::move(addresses)) {}
  bool resolve(const std::string&, int, SteadyClock::time_point,
               std::vector<SocketAddress>& addresses, std::string&) override {
    addresses = addresses_;
    return true;
  }

 private:
  std::vector<SocketAddress> addresses_;
};

// A look-up that hangs until the test opens the gate.
struct Gate {
  std::promise<void> opener;
  std::shared_future<void> opened = opener.get_future().share();
};

ThreadedResolver::Lookup lookupBlockedBy(const Gate& gate) {
  return [opened = gate.opened](const std::string&, int port) {
    opened.wait();
    return LookupResult{{ipv4Address("127.0.0.1", port)}, ""};
  };
}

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

template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return done();
}

std::string refusal() { return std::strerror(ECONNREFUSED); }

TEST(ThreadedResolverTest, PassesOnTheLookupsAnswer) {
  ThreadedResolver answers([](const std::string&, int port) {
    return LookupResult{{ipv4Address("127.0.0.1", port)}, ""};
  });
  ThreadedResolver fails([](const std::string&, int) {
    return LookupResult{{}, "Name or service not known"};
  });
  ThreadedResolver empty([](const std::string&, int) { return LookupResult{}; });
  ThreadedResolver throws(
      [](const std::string&, int) -> LookupResult { throw std::runtime_error("x"); });

  std::vector<SocketAddress> addresses;
  std::string error;
  auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  ASSERT_TRUE(answers.resolve("server.test", 19002, deadline, addresses, error));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(formatAddress(addresses[0]), "127.0.0.1:19002");

  EXPECT_FALSE(fails.resolve("server.test", 19002, deadline, addresses, error));
  EXPECT_EQ(error, "lookup server.test: Name or service not known");
  EXPECT_FALSE(empty.resolve("server.test", 19002, deadline, addresses, error));
  EXPECT_EQ(error, "lookup server.test: no addresses");
  EXPECT_FALSE(throws.resolve("server.test", 19002, deadline, addresses, error));
  EXPECT_EQ(error, "lookup server.test: look-up failed");
}

TEST(ThreadedResolverTest, ReusesOneHelperThreadAndLetsItGoWithTheResolver) {
  // Counted per thread: a helper that is kept sees every look-up, a fresh
  // thread per look-up sees only its own.
  static thread_local int lookupsOnThisThread = 0;
  int mostOnOneThread = 0;  // written by the helper, read after each answer
  int threadsWithHelper = -1;
  {
    ThreadedResolver resolver([&](const std::string&, int port) {
      mostOnOneThread = std::max(mostOnOneThread, ++lookupsOnThisThread);
      return LookupResult{{ipv4Address("127.0.0.1", port)}, ""};
    });
    std::vector<SocketAddress> addresses;
    std::string error;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(resolver.resolve("server.test", 19002, SteadyClock::now() + std::chrono::seconds(2),
                                   addresses, error));
    }
    EXPECT_EQ(mostOnOneThread, 5);
    EXPECT_EQ(lookupsOnThisThread, 0);  // none ran on the caller's thread
    threadsWithHelper = threadCount();
  }
  if (threadsWithHelper > 0) {
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsWithHelper - 1; }));
  }
}

TEST(ThreadedResolverTest, AbandonsAHungLookupAtTheDeadlineAndCapsTheThreadsLeftBehind) {
  Gate gate;
  ThreadedResolver resolver(lookupBlockedBy(gate));
  std::vector<SocketAddress> addresses;
  std::string error;

  for (int i = 0; i < 4; ++i) {
    auto start = SteadyClock::now();
    EXPECT_FALSE(resolver.resolve("hung.test", 19002, start + milliseconds(150), addresses, error));
    EXPECT_EQ(error, "lookup hung.test: i/o timeout");
    EXPECT_GE(secondsSince(start), 0.14);
    EXPECT_LT(secondsSince(start), 0.5);
  }
  EXPECT_EQ(resolver.runningLookups(), 4);

  // With four look-ups stranded, the next call starts no thread and does not wait.
  const int threadsAtCap = threadCount();
  auto start = SteadyClock::now();
  EXPECT_FALSE(
      resolver.resolve("hung.test", 19002, start + std::chrono::seconds(2), addresses, error));
  EXPECT_LT(secondsSince(start), 0.1);
  EXPECT_EQ(error, "lookup hung.test: too many earlier look-ups still unanswered");
  EXPECT_EQ(resolver.runningLookups(), 4);
  EXPECT_EQ(threadCount(), threadsAtCap);

  // Once the resolver answers, the stranded threads end and the next look-up works.
  gate.opener.set_value();
  EXPECT_TRUE(eventually([&] { return resolver.runningLookups() == 0; }));
  if (threadsAtCap > 0) {
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsAtCap - 4; }));
  }
  EXPECT_TRUE(resolver.resolve("hung.test", 19002, SteadyClock::now() + std::chrono::seconds(2),
                               addresses, error));
}

TEST(ThreadedResolverTest, AnAbandonedLookupMayOutliveItsResolver) {
  Gate gate;
  const int threadsBefore = threadCount();
  {
    ThreadedResolver resolver(lookupBlockedBy(gate));
    std::vector<SocketAddress> addresses;
    std::string error;
    EXPECT_FALSE(
        resolver.resolve("hung.test", 1, SteadyClock::now() + milliseconds(50), addresses, error));
  }
  gate.opener.set_value();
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
    LookupResult result = getaddrinfoLookup(c.host, 19002);
    EXPECT_EQ(result.error, "") << c.host;
    ASSERT_EQ(result.addresses.size(), 1u) << c.host;
    EXPECT_EQ(formatAddress(result.addresses[0]), c.expected);
  }
}

TEST(ConnectAndWriteLineTest, DeliversTheLineByteForByteWithALineFeed) {
  LineServer server;
  const std::string line = "/DRV 0123 ab%s%n\xff\xc3\xa9 mac";
  std::string error;
  EXPECT_TRUE(connectAndWriteLine(Resolver::system(), "127.0.0.1", server.port(), line,
                                  std::chrono::seconds(2), error));
  EXPECT_EQ(server.received(), line + "\n");
}

TEST(ConnectAndWriteLineTest, RefusedConnectionNamesTheAddressAndCause) {
  const int port = closedPort();
  std::string error;
  EXPECT_FALSE(connectAndWriteLine(Resolver::system(), "127.0.0.1", port, "x",
                                   std::chrono::seconds(2), error));
  EXPECT_EQ(error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " + refusal());
}

TEST(ConnectAndWriteLineTest, SilentServerTimesOutAtTheDeadline) {
  SilentServer server;
  if (!server.silent()) GTEST_SKIP() << "this loopback answers every connection request";
  std::string error;
  auto start = SteadyClock::now();
  EXPECT_FALSE(connectAndWriteLine(Resolver::system(), "127.0.0.1", server.port(), "x",
                                   milliseconds(1000), error));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.98);
  EXPECT_LT(elapsed, 1.25);
  EXPECT_EQ(error, "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
}

TEST(ConnectAndWriteLineTest, ResolverThatNeverAnswersCannotHoldTheCallerPastTheDeadline) {
  Gate gate;
  ThreadedResolver resolver(lookupBlockedBy(gate));
  std::string error;
  auto start = SteadyClock::now();
  EXPECT_FALSE(
      connectAndWriteLine(resolver, "hung.test", 19002, "x", std::chrono::seconds(2), error));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 1.95);
  EXPECT_LT(elapsed, 2.3);
  EXPECT_EQ(error, "dial tcp hung.test:19002: lookup hung.test: i/o timeout");
  gate.opener.set_value();
}

TEST(ConnectAndWriteLineTest, FallsBackToTheNextAddress) {
  LineServer server;
  const int refused = closedPort();
  FixedResolver resolver(
      {ipv4Address("127.0.0.1", refused), ipv4Address("127.0.0.1", server.port())});
  std::string error;
  EXPECT_TRUE(
      connectAndWriteLine(resolver, "server.test", 19002, "hello", std::chrono::seconds(2), error));
  EXPECT_EQ(server.received(), "hello\n");
}

TEST(ConnectAndWriteLineTest, SilentFirstAddressGetsOnlyItsShareOfTheTime) {
  SilentServer silent;
  if (!silent.silent()) GTEST_SKIP() << "this loopback answers every connection request";
  LineServer server;
  FixedResolver resolver(
      {ipv4Address("127.0.0.1", silent.port()), ipv4Address("127.0.0.1", server.port())});
  std::string error;
  auto start = SteadyClock::now();
  EXPECT_TRUE(
      connectAndWriteLine(resolver, "server.test", 19002, "hello", std::chrono::seconds(2), error));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 1.5);
  EXPECT_EQ(server.received(), "hello\n");
}

TEST(ConnectAndWriteLineTest, ReportsTheFirstAddressesErrorWhenAllFail) {
  const int first = closedPort();
  const int second = closedPort();
  FixedResolver resolver({ipv4Address("127.0.0.1", first), ipv4Address("127.0.0.1", second)});
  std::string error;
  EXPECT_FALSE(
      connectAndWriteLine(resolver, "server.test", 19002, "x", std::chrono::seconds(2), error));
  EXPECT_EQ(error, "dial tcp 127.0.0.1:" + std::to_string(first) + ": connect: " + refusal());
}

TEST(ConnectAndWriteLineTest, ServerResettingAtOnceStillCountsAsConnected) {
  ::signal(SIGPIPE, SIG_DFL);
  for (size_t size : {size_t{5}, size_t{1} << 20}) {
    ResettingServer server;
    std::string error;
    EXPECT_TRUE(connectAndWriteLine(Resolver::system(), "127.0.0.1", server.port(),
                                    std::string(size, 'x'), std::chrono::seconds(2), error))
        << size << ": " << error;
  }
}

// A connected client socket whose peer has already reset the connection.
Fd resetConnection() {
  int port = 0;
  Fd listener = listenOnLoopback(1, &port);
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(port);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Fd();
  {
    Fd peer(::accept(listener.get(), nullptr, nullptr));
    linger abort{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  waitReadable(client.get(), 2000);  // the reset has arrived
  return client;
}

TEST(SendLineTest, WritingToAResetConnectionRaisesNoSigpipe) {
  ::signal(SIGPIPE, SIG_DFL);
  Fd client = resetConnection();
  ASSERT_GE(client.get(), 0);
  // The first write reports the reset; the later ones meet a broken pipe.
  for (int i = 0; i < 3; ++i) sendLine(client.get(), std::string(1 << 16, 'x'), milliseconds(500));
  SUCCEED() << "still alive";
}

TEST(SendLineTest, GivesUpOnAPeerThatNeverReads) {
  int port = 0;
  Fd listener = listenOnLoopback(1, &port);
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd peer(::accept(listener.get(), nullptr, nullptr));  // accepted, never read
  const std::string moreThanTheBuffersHold(16 << 20, 'x');
  auto start = SteadyClock::now();
  sendLine(client.get(), moreThanTheBuffersHold, milliseconds(300));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.25);
  EXPECT_LT(elapsed, 1.5);
}

TEST(ConnectAndWriteLineTest, LeavesNoDescriptorOpen) {
  ::signal(SIGPIPE, SIG_DFL);
  const int before = countOpenFds();
  std::string error;
  for (int i = 0; i < 20; ++i) {
    {
      LineServer server;
      EXPECT_TRUE(connectAndWriteLine(Resolver::system(), "127.0.0.1", server.port(), "x",
                                      std::chrono::seconds(2), error))
          << error;
    }
    {
      ResettingServer server;
      EXPECT_TRUE(connectAndWriteLine(Resolver::system(), "127.0.0.1", server.port(), "x",
                                      std::chrono::seconds(2), error))
          << error;
    }
    EXPECT_FALSE(connectAndWriteLine(Resolver::system(), "127.0.0.1", closedPort(), "x",
                                     std::chrono::seconds(2), error));
  }
  EXPECT_EQ(countOpenFds(), before);
}

}  // namespace
}  // namespace dorvane
