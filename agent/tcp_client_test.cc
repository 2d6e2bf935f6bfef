/*
 * Drives connectAndWriteLine and sendLine over loopback sockets and checks the result, the exact
 * error text, the bytes that arrived and the time taken. Where a test needs a given list of
 * addresses or a look-up that hangs, it builds the Resolver around a fake look-up. Timed tests
 * bound the elapsed time from below as well as above, so giving up early fails just as overrunning
 * does. Tests that write to a reset connection first restore SIGPIPE's default action, under which
 * a stray signal would kill the test process.
 */
#include "tcp_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "loopback_servers.h"
#include "resolver_fake.h"
#include "test_helpers.h"

namespace dorvane {
namespace {

using std::chrono::milliseconds;
using namespace dorvane::testing;

// The real resolver, as the agent builds it.
Resolver systemResolver() { return Resolver(std::make_shared<GetaddrinfoLookup>(), 4); }

// Longer than the connect time-outs used here, so a write that used up its whole allowance would
// break the upper bound in the address-share test.
constexpr milliseconds kSendLimit = std::chrono::seconds(10);

// Taken from the C library because the wording of errno texts differs between systems.
std::string refusal() { return std::strerror(ECONNREFUSED); }

TEST(ConnectAndWriteLineTest, DeliversTheLineByteForByteWithALineFeed) {
  Resolver resolver = systemResolver();
  ReportServer server;
  // The printf conversions and the byte \xff, which is not valid UTF-8, would expose any
  // formatting or re-encoding on the way.
  const std::string line = "/DRV 0123 ab%s%n\xff\xc3\xa9 mac";
  std::string error;
  EXPECT_TRUE(connectAndWriteLine(resolver, "127.0.0.1", server.port(), line,
                                  std::chrono::seconds(2), kSendLimit, &error));
  EXPECT_EQ(server.received(), line + "\n");
}

TEST(ConnectAndWriteLineTest, RefusedConnectionNamesTheAddressAndCause) {
  Resolver resolver = systemResolver();
  const int port = closedPort();
  std::string error;
  EXPECT_FALSE(connectAndWriteLine(resolver, "127.0.0.1", port, "x",
                                   std::chrono::seconds(2), kSendLimit, &error));
  EXPECT_EQ(error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " + refusal());
}

// With one address, its share is the whole 1000 ms. A time-out sets no cause in connectBefore, so
// the error has no "connect: " part.
TEST(ConnectAndWriteLineTest, SilentServerTimesOutAtTheDeadline) {
  Resolver resolver = systemResolver();
  SilentServer server;
  if (!server.silent()) GTEST_SKIP() << "this loopback answers every connection request";
  std::string error;
  auto start = SteadyClock::now();
  EXPECT_FALSE(connectAndWriteLine(resolver, "127.0.0.1", server.port(), "x",
                                   milliseconds(1000), kSendLimit, &error));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.98);
  EXPECT_LT(elapsed, 1.25);
  EXPECT_EQ(error, "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
}

// The look-up spends the same deadline as the connection. With no address to name, the error
// carries the host name followed by the resolver's own cause.
TEST(ConnectAndWriteLineTest, ResolverThatNeverAnswersCannotHoldTheCallerPastTheDeadline) {
  auto gate = std::make_shared<GatedLookup>();
  Resolver resolver(gate, 4);
  std::string error;
  auto start = SteadyClock::now();
  EXPECT_FALSE(
      connectAndWriteLine(resolver, "hung.test", 19002, "x", std::chrono::seconds(2), kSendLimit, &error));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 1.95);
  EXPECT_LT(elapsed, 2.3);
  EXPECT_EQ(error, "dial tcp hung.test:19002: lookup hung.test: i/o timeout");
  // The look-up is still blocked on the gate after the caller has returned; opening it lets that
  // look-up finish.
  gate->open();
}

TEST(ConnectAndWriteLineTest, FallsBackToTheNextAddress) {
  ReportServer server;
  const int refused = closedPort();
  // The fixed look-up ignores the name and port it is asked for, so the ports listed here are
  // dialled and 19002 is not.
  Resolver resolver = fixedResolver(
      {ipv4Address("127.0.0.1", refused), ipv4Address("127.0.0.1", server.port())});
  std::string error;
  EXPECT_TRUE(
      connectAndWriteLine(resolver, "server.test", 19002, "hello", std::chrono::seconds(2), kSendLimit, &error));
  EXPECT_EQ(server.received(), "hello\n");
}

// Two addresses share 2 s, so the silent one gets 2 s / 2 = 1 s and the second connects in the
// time that remains. Without the split, the first would use up the entire deadline.
TEST(ConnectAndWriteLineTest, SilentFirstAddressGetsOnlyItsShareOfTheTime) {
  SilentServer silent;
  if (!silent.silent()) GTEST_SKIP() << "this loopback answers every connection request";
  ReportServer server;
  Resolver resolver = fixedResolver(
      {ipv4Address("127.0.0.1", silent.port()), ipv4Address("127.0.0.1", server.port())});
  std::string error;
  auto start = SteadyClock::now();
  EXPECT_TRUE(
      connectAndWriteLine(resolver, "server.test", 19002, "hello", std::chrono::seconds(2), kSendLimit, &error));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 1.5);
  EXPECT_EQ(server.received(), "hello\n");
}

TEST(ConnectAndWriteLineTest, ReportsTheFirstAddressesErrorWhenAllFail) {
  const int first = closedPort();
  const int second = closedPort();
  Resolver resolver = fixedResolver({ipv4Address("127.0.0.1", first), ipv4Address("127.0.0.1", second)});
  std::string error;
  EXPECT_FALSE(
      connectAndWriteLine(resolver, "server.test", 19002, "x", std::chrono::seconds(2), kSendLimit, &error));
  EXPECT_EQ(error, "dial tcp 127.0.0.1:" + std::to_string(first) + ": connect: " + refusal());
}

TEST(ConnectAndWriteLineTest, ServerResettingAtOnceStillCountsAsConnected) {
  Resolver resolver = systemResolver();
  ::signal(SIGPIPE, SIG_DFL);
  // Five bytes fit easily in one send; 1 MiB may need several, so the reset can also strike
  // partway through sendLine's loop. Neither changes the result, since only the connection counts.
  for (size_t size : {size_t{5}, size_t{1} << 20}) {
    ReportServer server(kAnyPort, ReportServer::Mode::kReset);
    std::string error;
    EXPECT_TRUE(connectAndWriteLine(resolver, "127.0.0.1", server.port(),
                                    std::string(size, 'x'), std::chrono::seconds(2), kSendLimit, &error))
        << size << ": " << error;
  }
}

// A connected client socket whose peer has already reset the connection.
UniqueFd resetConnection() {
  int port = 0;
  UniqueFd listener = listenOnLoopback(kAnyPort, 1, &port);
  UniqueFd client = connectToLoopback(port);
  if (!client.valid()) return UniqueFd();
  {
    // A linger time of zero makes close send a reset instead of an orderly end. The close happens
    // when `peer` leaves this block, so the block must end before the wait below.
    UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    linger abort{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  waitReadable(client.get(), 2000);  // the reset has arrived
  return client;
}

TEST(SendLineTest, WritingToAResetConnectionRaisesNoSigpipe) {
  ::signal(SIGPIPE, SIG_DFL);
  UniqueFd client = resetConnection();
  ASSERT_GE(client.get(), 0);
  // The first write reports the reset; the later ones meet a broken pipe.
  for (int i = 0; i < 3; ++i) sendLine(client.get(), std::string(1 << 16, 'x'), milliseconds(500));
  SUCCEED() << "still alive";
}

TEST(SendLineTest, GivesUpOnAPeerThatNeverReads) {
  int port = 0;
  UniqueFd listener = listenOnLoopback(kAnyPort, 1, &port);
  UniqueFd client = connectToLoopback(port);
  ASSERT_TRUE(client.valid());
  // Held open to the end of the test: closing it would end the write with an error instead of
  // leaving it to wait for room.
  UniqueFd peer(::accept(listener.get(), nullptr, nullptr));  // accepted, never read
  const std::string moreThanTheBuffersHold(16 << 20, 'x');
  auto start = SteadyClock::now();
  sendLine(client.get(), moreThanTheBuffersHold, milliseconds(300));
  const double elapsed = secondsSince(start);
  // Shows that the buffers did fill and sendLine waited in poll; had all 16 MiB fitted, it would
  // have returned without waiting.
  EXPECT_GE(elapsed, 0.25);
  // Without a deadline it would wait for good. The room above the deadline
  // is for a busy machine: copying megabytes into the socket's buffers
  // took 1.5 s in all with ten programs running per core.
  EXPECT_LT(elapsed, 3.0);
}

TEST(ConnectAndWriteLineTest, LeavesNoDescriptorOpen) {
  Resolver resolver = systemResolver();
  ::signal(SIGPIPE, SIG_DFL);
  // Each round covers a delivered line, a reset and a refusal. The servers live in inner blocks so
  // that their own descriptors are gone before the final count, where one descriptor leaked per
  // round would show as 20 extra.
  const int before = countOpenFds();
  std::string error;
  for (int i = 0; i < 20; ++i) {
    {
      ReportServer server;
      EXPECT_TRUE(connectAndWriteLine(resolver, "127.0.0.1", server.port(), "x",
                                      std::chrono::seconds(2), kSendLimit, &error))
          << error;
    }
    {
      ReportServer server(kAnyPort, ReportServer::Mode::kReset);
      EXPECT_TRUE(connectAndWriteLine(resolver, "127.0.0.1", server.port(), "x",
                                      std::chrono::seconds(2), kSendLimit, &error))
          << error;
    }
    EXPECT_FALSE(connectAndWriteLine(resolver, "127.0.0.1", closedPort(), "x",
                                     std::chrono::seconds(2), kSendLimit, &error));
  }
  EXPECT_EQ(countOpenFds(), before);
}

}  // namespace
}  // namespace dorvane
