#include "logon_report.h"
#include "tcp_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>

#include <cstring>

#include "build_config.h"
#include "loopback_test_util.h"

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

TEST(SockWriteLineTest, ServerReceivesTheReportLineAndALineFeed) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    LogCapture log;
    LineServer server;
    EXPECT_TRUE(sockWriteLine(host, server.port(), reportLine(getMD5Hash("alice"), "alice"), 2))
        << host;
    const std::string received = server.received();
    EXPECT_EQ(received, std::string("/DRV ") + kAliceDigest + " alice mac\n") << host;
    EXPECT_EQ(received.size(), 48u);
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(SockWriteLineTest, RefusedConnectionLogsOneLineWithTheCause) {
  LogCapture log;
  const int port = closedPort();
  EXPECT_FALSE(sockWriteLine("127.0.0.1", port, "x", 2));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sockWriteLine, dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: " + std::strerror(ECONNREFUSED) + "\n"});
}

TEST(SockWriteLineTest, SilentServerGivesUpAfterTheTimeout) {
  SilentServer server;
  if (!server.silent()) GTEST_SKIP() << "this loopback answers every connection request";
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sockWriteLine("127.0.0.1", server.port(), "x", 2));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 1.95);
  EXPECT_LT(elapsed, 2.3);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sockWriteLine, dial tcp 127.0.0.1:" +
                                     std::to_string(server.port()) + ": i/o timeout\n"});
}

TEST(SockWriteLineTest, UnresolvableNameLogsOneLine) {
  // The name service answers "no such name" at once; no query leaves the machine.
  ThreadedResolver resolver([](const std::string&, int) {
    return LookupResult{{}, ::gai_strerror(EAI_NONAME)};
  });
  LogCapture log;
  EXPECT_FALSE(sockWriteLine(resolver, "no-such-host.invalid", 19002, "x", 2));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sockWriteLine, dial tcp no-such-host.invalid:19002: lookup no-such-host.invalid: " +
                                     std::string(::gai_strerror(EAI_NONAME)) + "\n"});
}

TEST(SockWriteLineTest, ServerThatResetsAtOnceStillCountsAsDelivered) {
  ::signal(SIGPIPE, SIG_DFL);
  LogCapture log;
  ResettingServer server;
  EXPECT_TRUE(sockWriteLine("127.0.0.1", server.port(), reportLine(kAliceDigest, "alice"), 2));
  EXPECT_TRUE(log.messages().empty());
}

TEST(SendUnameTest, LogsNameAndDigestThenDeliversTheReportToTheServer) {
  for (bool delivered : {true, false}) {
    LogCapture log;
    std::vector<std::string> calls;
    auto deliver = [&](const std::string& host, int port, std::string_view line,
                       int timeoutSeconds) {
      calls.push_back(host + " " + std::to_string(port) + " " + std::string(line) + " " +
                      std::to_string(timeoutSeconds));
      return delivered;
    };
    EXPECT_EQ(sendUname("alice", deliver), delivered);
    EXPECT_EQ(calls, std::vector<std::string>{std::string(build::kServerHost) + " 19002 /DRV " +
                                              kAliceDigest + " alice mac 2"});
    // The message carries its own line feed; the logger must not add another.
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("sendUname, uname = alice / ") +
                                                       kAliceDigest + "\n"});
  }
}

TEST(SendUnameTest, NameWithPercentSignsReachesTheLineUnchanged) {
  LogCapture log;
  std::string sent;
  sendUname("a%sb%n", [&](const std::string&, int, std::string_view line, int) {
    sent = line;
    return true;
  });
  EXPECT_EQ(sent, "/DRV a6730af8210b103427de8c9fc03ba4ce a%sb%n mac");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "sendUname, uname = a%sb%n / a6730af8210b103427de8c9fc03ba4ce\n"});
}

}  // namespace
}  // namespace dorvane
