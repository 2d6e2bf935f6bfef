// The real agent binary, run as fleet Macs run it, with everything outside
// it scripted: login history, name service and the report server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "e2e_harness.h"

namespace e2e {
namespace {

const char kAliceHistory[] = "alice     console                   Mon Dec 14 09:12   still logged in\n";
const char kAliceReport[] = "/DRV 6384e2b2184bcbf58eccf10ca7a6563c alice mac\n";
const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enterPrivateNamespaces();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
  }

  // Starts the agent by absolute path from <sandbox>/bin.
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> args = {}) {
    std::string program = sandbox_->installAgent("bin");
    args.insert(args.begin(), program);
    return std::make_unique<AgentProcess>(*sandbox_, AgentOptions{program, args});
  }

  std::string logFile() const { return sandbox_->dir() + "/bin/log/dorvane.log"; }
  std::string logText() const { return readFile(logFile()); }

  bool logHas(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return logText().find(needle) != std::string::npos; }, timeout);
  }

  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(AgentEndToEnd, ReportsTheConsoleUserToTheServer) {
  sandbox_->setLoginHistory(std::string("root      console                   Mon Dec 14 08:00   still logged in\n") +
                            kAliceHistory);
  ReportListener server;
  auto agent = startAgent();

  ASSERT_TRUE(server.waitForReports(1, 10s)) << agent->standardError();
  auto reports = server.reports();
  EXPECT_EQ(reports[0], kAliceReport);
  EXPECT_EQ(reports[0].size(), 48u);

  ASSERT_TRUE(logHas("sendUname, "));
  std::string log = logText();
  std::vector<std::string> lines = linesContaining(log, "");
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "main, Found uname = alice");
  EXPECT_EQ(lines[1].substr(20), "sendUname, uname = alice / 6384e2b2184bcbf58eccf10ca7a6563c");
  EXPECT_TRUE(linesContaining(log, "sockWriteLine, ").empty()) << log;
  EXPECT_EQ(agent->standardOutput(), "");
  EXPECT_EQ(agent->standardError(), "");
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentEndToEnd, UnreachableServerCostsOneLineAndTheAgentLivesOn) {
  sandbox_->setLoginHistory(kAliceHistory);
  auto agent = startAgent();  // nobody listens on 19002: refused

  ASSERT_TRUE(logHas("sockWriteLine, ")) << logText();
  std::this_thread::sleep_for(1s);
  std::string log = logText();
  auto failures = linesContaining(log, "sockWriteLine, ");
  ASSERT_EQ(failures.size(), 1u) << log;
  EXPECT_NE(failures[0].find("127.0.0.1:19002"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("refused"), std::string::npos) << failures[0];
  EXPECT_EQ(linesContaining(log, "main, Found uname = alice").size(), 1u);
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentEndToEnd, NoConsoleUserMeansNoConnection) {
  sandbox_->setLoginHistory("bob       ttys000                   Mon Dec 14 09:12   still logged in\n");
  ReportListener server;
  auto agent = startAgent();

  ASSERT_TRUE(logHas("main, Found uname = ")) << logText();
  std::this_thread::sleep_for(500ms);
  auto lines = linesContaining(logText(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "main, Found uname = ");
  EXPECT_TRUE(server.reports().empty());
}

TEST_F(AgentEndToEnd, FailingLoginHistoryCountsAsNobody) {
  sandbox_->setLoginHistory(kAliceHistory, 1);
  ReportListener server;
  auto agent = startAgent();

  ASSERT_TRUE(logHas("main, Found uname = ")) << logText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(linesContaining(logText(), "main, Found uname = alice").size(), 0u);
  EXPECT_TRUE(server.reports().empty());
}

}  // namespace
}  // namespace e2e
