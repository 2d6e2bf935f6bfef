#include "logon_report.h"
#include "tcp_client.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <optional>

#include "built_in_values.h"
#include "logger_fake.h"
#include "loopback_servers.h"
#include "resolver_fake.h"
#include "test_helpers.h"

namespace dorvane {
namespace {

using namespace dorvane::testing;

constexpr char kAliceDigest[] = "6384e2b2184bcbf58eccf10ca7a6563c";

TEST(GetMD5HashTest, IsLowerCaseHexOfTheNamesBytes) {
  struct Case {
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"alice", kAliceDigest},
      {"a%sb%n", "a6730af8210b103427de8c9fc03ba4ce"},
      {std::string("\xff\x00\x80\xfe", 4), "9fbe01ce18f44006eab926b7c4cda950"},
  };
  for (const Case& c : cases) EXPECT_EQ(getMD5Hash(c.name), c.expected) << c.name;
}

TEST(ReportLineTest, FillsDigestThenNameVerbatim) {
  EXPECT_EQ(reportLine(kAliceDigest, "alice"), std::string("/DRV ") + kAliceDigest + " alice mac");
  EXPECT_EQ(reportLine("d", "100%s %n\\x"), "/DRV d 100%s %n\\x mac");
}

// The real resolver, as the agent builds it.
Resolver systemResolver() { return Resolver(std::make_shared<GetaddrinfoLookup>(), 4); }

// The built-in report settings with another server.
ReportSettings serverAt(const char* host, int port) { return ReportSettings{.serverHost = host, .serverPort = port}; }

TEST(SockWriteLineTest, ServerReceivesTheReportLineAndALineFeed) {
  Resolver resolver = systemResolver();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    LogCapture log;
    ReportServer server;
    EXPECT_TRUE(sockWriteLine(resolver, serverAt(host, server.port()), reportLine(getMD5Hash("alice"), "alice")))
        << host;
    const std::string received = server.received();
    EXPECT_EQ(received, std::string("/DRV ") + kAliceDigest + " alice mac\n") << host;
    EXPECT_EQ(received.size(), 48u);
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(SockWriteLineTest, UnresolvableNameLogsOneLine) {
  // The name service answers "no such name" at once; no query leaves the machine.
  Resolver resolver(std::make_shared<FixedLookup>(std::vector<SocketAddress>{}, ::gai_strerror(EAI_NONAME)), 4);
  LogCapture log;
  EXPECT_FALSE(sockWriteLine(resolver, serverAt("no-such-host.invalid", 19002), "x"));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sockWriteLine, dial tcp no-such-host.invalid:19002: lookup no-such-host.invalid: " +
                                     std::string(::gai_strerror(EAI_NONAME)) + "\n"});
}

// How a connection fails (refused, silent, reset) is tcp_client's; what
// sockWriteLine adds is the budget from the settings and the logged line.
TEST(SockWriteLineTest, GivesUpWhenTheSettingsBudgetIsSpent) {
  auto gate = std::make_shared<GatedLookup>();
  Resolver resolver(gate, 4);
  LogCapture log;
  ReportSettings server = serverAt("hung.test", 19002);
  server.budget = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sockWriteLine(resolver, server, "x"));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.29);
  EXPECT_LT(elapsed, 0.6);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sockWriteLine, dial tcp hung.test:19002: lookup hung.test: i/o timeout\n"});
  gate->open();
}

// The budget itself, exactly: the end-to-end fault runs time it only to
// within what scheduling adds (agent_fault_test.cc).
TEST(SockWriteLineTest, BuiltInBudgetIsTwoSeconds) {
  EXPECT_EQ(ReportSettings{}.budget, std::chrono::seconds(2));
}

// The built-in server name and port are what gets looked up; the look-up
// leads to a server on loopback (or to a closed port).
TEST(SendUnameTest, LogsNameAndDigestThenSendsTheReportToTheBuiltInServer) {
  const ReportSettings builtIn;
  for (bool listening : {true, false}) {
    LogCapture log;
    std::optional<ReportServer> server;
    if (listening) server.emplace();
    const int port = listening ? server->port() : closedPort();
    auto lookup = std::make_shared<FixedLookup>(std::vector<SocketAddress>{ipv4Address("127.0.0.1", port)});
    Resolver resolver(lookup, 4);
    EXPECT_EQ(sendUname("alice", resolver, builtIn), listening);
    EXPECT_EQ(lookup->asked(), std::vector<std::string>{expectedServerHost() + ":19002"});
    // The message carries its own line feed; the logger must not add another.
    std::vector<std::string> expected{std::string("sendUname, uname = alice / ") + kAliceDigest + "\n"};
    if (listening) {
      EXPECT_EQ(server->received(), std::string("/DRV ") + kAliceDigest + " alice mac\n");
    } else {
      expected.push_back("sockWriteLine, dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: " +
                         std::strerror(ECONNREFUSED) + "\n");
    }
    EXPECT_EQ(log.messages(), expected);
  }
}

TEST(SendUnameTest, NameWithPercentSignsReachesTheLineUnchanged) {
  LogCapture log;
  ReportServer server;
  Resolver resolver = fixedResolver({ipv4Address("127.0.0.1", server.port())});
  EXPECT_TRUE(sendUname("a%sb%n", resolver, ReportSettings{}));
  EXPECT_EQ(server.received(), "/DRV a6730af8210b103427de8c9fc03ba4ce a%sb%n mac\n");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "sendUname, uname = a%sb%n / a6730af8210b103427de8c9fc03ba4ce\n"});
}

}  // namespace
}  // namespace dorvane
