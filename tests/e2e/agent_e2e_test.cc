// The real agent binary, run as fleet Macs run it, with everything outside
// it scripted: login history, name service and the report server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "built_in_values.h"
#include "e2e_harness.h"
#include "logon_report.h"

namespace e2e {
namespace {

// The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, which is why the
// tests take a line's text with substr(20). Only the shape is checked, so a month of 99 would
// pass.
const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// Shared set-up for tests that run the agent at real speed. A test's own agent and server are
// locals of its body, so they are destroyed before the sandbox they run in.
class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespaces come before the sandbox because tests mount files over system paths, and
    // those mounts must stay private. GTEST_SKIP returns from SetUp and keeps the test body from
    // running, so no test meets the null sandbox_.
    std::string why = enterPrivateNamespaces();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
  }

  // Starts the agent by absolute path from <sandbox>/bin.
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> args = {}) {
    std::string program = sandbox_->installAgent("bin");
    // The program's path goes in front as argv[0], which also decides where the log goes: an
    // absolute path puts the log folder beside the program.
    args.insert(args.begin(), program);
    return std::make_unique<AgentProcess>(*sandbox_, AgentOptions{.program = program, .argv = args});
  }

  std::string logFile() const { return sandbox_->dir() + "/bin/log/dorvane.log"; }
  std::string logText() const { return readFile(logFile()); }

  // Reads the whole log again at each try until the text shows up, and returns false once the time
  // is over. The needle may match any part of a line, so tests that care about the rest of the
  // line compare it separately.
  bool logHas(const std::string& needle, std::chrono::milliseconds timeout = kBusyMachineWait) const {
    return eventually([&] { return logText().find(needle) != std::string::npos; }, timeout);
  }

  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(AgentEndToEnd, ReportsTheConsoleUserToTheServer) {
  // Root's console login comes first in the history, so the test also shows that root is passed
  // over in favour of alice.
  sandbox_->setLoginHistory(consoleLogin("root") +
                            kAliceHistory);
  // The server listens before the agent starts; otherwise the first connection would be refused
  // and the report would have to wait for a later cycle.
  ReportServer server(kReportPort);
  auto agent = startAgent();

  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << agent->standardError();
  auto reports = server.reports();
  EXPECT_EQ(reports[0], kAliceReport);
  // "/DRV " is 5 bytes, the MD5 in hex 32, a space 1, "alice" 5 and " mac" with its newline 5: 48
  // together.
  EXPECT_EQ(reports[0].size(), 48u);

  ASSERT_TRUE(logHas("sendUname, "));
  std::string log = logText();
  // An empty needle matches every line, so this splits the whole log.
  std::vector<std::string> lines = linesContaining(log, "");
  // Stops the test here if lines are lacking, since lines[0] and lines[1] are read next.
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
  // Leaves time for a second failure line to appear. It stays well below the 15 seconds between
  // cycles without a delivered report, so the counts of one below cover a single cycle.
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
  // Bob is still logged in, but on a terminal (ttys000) and not on the console, so he must not
  // count.
  sandbox_->setLoginHistory("bob       ttys000                   Mon Dec 14 09:12   still logged in\n");
  ReportServer server(kReportPort);
  auto agent = startAgent();

  ASSERT_TRUE(logHas("main, Found uname = ")) << logText();
  // A connection that must not happen cannot be waited for, so the agent gets half a second in
  // which to make one.
  std::this_thread::sleep_for(500ms);
  auto lines = linesContaining(logText(), "");
  ASSERT_EQ(lines.size(), 1u);
  // The whole text is compared because the wait above would also have matched a line that names
  // somebody.
  EXPECT_EQ(lines[0].substr(20), "main, Found uname = ");
  EXPECT_TRUE(server.reports().empty());
}

TEST_F(AgentEndToEnd, FailingLoginHistoryToolAloneDoesNotFailThePipeline) {
  // The pipeline's status is the last stage's: `last` failing changes nothing.
  sandbox_->setLoginHistory(kAliceHistory, 1);
  ReportServer server(kReportPort);
  auto agent = startAgent();
  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << logText();
  EXPECT_EQ(server.reports()[0], kAliceReport);
}

// The history names alice, but the shell running the pipeline is killed. What it printed must then
// be dropped: an empty name is logged and nothing is sent.
TEST_F(AgentEndToEnd, ShellThatEndsBadlyCountsAsNobody) {
  sandbox_->setLoginHistoryKillingTheShell(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent();

  ASSERT_TRUE(logHas("main, Found uname = ")) << logText();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(linesContaining(logText(), "main, Found uname = alice").size(), 0u);
  EXPECT_TRUE(server.reports().empty());
}


// --- Several users logged in at once ---------------------------------------

// Fast user switching: bob logged in after alice, and both are still logged
// in. Whoever owns the console device is at the screen; the agent reports
// that one when the login history names them, and the newest login
// otherwise. The device and the user table are stand-ins mounted over the
// system's inside the private mount namespace.
TEST_F(AgentEndToEnd, SeveralUsersLoggedInReportsWhoeverOwnsTheConsole) {
  const std::string users = sandbox_->dir() + "/passwd";
  dorvane::testing::writeFile(users,
                              "root:x:0:0:System Administrator:/var/root:/bin/sh\n"
                              "alice:x:5001:20:Alice:/Users/alice:/bin/zsh\n"
                              "bob:x:5002:20:Bob:/Users/bob:/bin/zsh\n");
  // Sets the mode outright, so that a strict umask in the test's environment cannot make the user
  // table unreadable to others.
  ASSERT_EQ(::chmod(users.c_str(), 0644), 0);
  sandbox_->mountOver(users, "/etc/passwd");
  const std::string console = sandbox_->dir() + "/console";
  dorvane::testing::writeFile(console, "");
  sandbox_->mountOver(console, "/dev/console");
  // Newest first: bob, root, alice. The order matters for the cases below that fall back on the
  // newest login.
  sandbox_->setLoginHistory(consoleLogin("bob") + consoleLogin("root") + kAliceHistory);

  // Owner 5001 is alice in the user table and the history names her, so she wins over the newer
  // bob. Owner 0 is root, who is not reported although the history has a console line for root,
  // and 5099 has no name at all; both fall back to bob.
  const struct {
    const char* what;
    uid_t owner;
    std::string user;
  } cases[] = {
      {"alice at the screen", 5001, "alice"},
      {"bob at the screen", 5002, "bob"},
      {"login window", 0, "bob"},
      {"owner with no entry in the user table", 5099, "bob"},
  };
  for (const auto& c : cases) {
    // The owner is changed before the agent starts, so its first cycle already sees it.
    ASSERT_EQ(::chown(console.c_str(), c.owner, 0), 0);
    // A new server for each case makes reports()[0] this case's own report.
    ReportServer server(kReportPort);
    // With -d the log goes to this process's standard output. A log on disk would be shared by all
    // the cases, and its first line would stay that of the first one.
    auto agent = startAgent({"-d"});
    ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << c.what << agent->standardOutput();
    EXPECT_EQ(server.reports()[0], dorvane::reportLine(dorvane::getMD5Hash(c.user), c.user) + "\n") << c.what;
    auto lines = linesContaining(agent->standardOutput(), "main, Found uname = ");
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines[0].substr(20), "main, Found uname = " + c.user) << c.what;
  }
}

// --- Where the log goes --------------------------------------------------

TEST_F(AgentEndToEnd, NothingOnDiskBeforeTheFirstLine) {
  sandbox_->setLoginHistory(kAliceHistory);
  // Holds the first cycle inside its look at the login history, before it has a name to log.
  sandbox_->holdLoginHistory();
  auto agent = startAgent();

  // Once the history tool has run, start-up is over, so a log folder made there would already be
  // visible.
  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRuns() == 1; }, kBusyMachineWait));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(pathExists(sandbox_->dir() + "/bin/log"));

  sandbox_->releaseLoginHistory();
  ASSERT_TRUE(logHas("main, Found uname = alice"));
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat((sandbox_->dir() + "/bin/log").c_str(), &folder), 0);
  ASSERT_EQ(::stat(logFile().c_str(), &file), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The agent
  // inherits the same mask: with 077 the folder would be 0700 and the file 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(folder.st_mode & 07777, 0744 & ~mask);
  EXPECT_EQ(file.st_mode & 07777, 0644 & ~mask);
}

TEST_F(AgentEndToEnd, StartedByBareNameLogsUnderTheWorkingDirectory) {
  sandbox_->setLoginHistory(kAliceHistory);
  std::string program = sandbox_->installAgent("bin");
  std::string work = sandbox_->dir() + "/work";
  std::filesystem::create_directories(work);
  // argv[0] has no folder in it and the program is found through the search path, so the log
  // belongs under the working directory. The system folders stay on the path for the tools the
  // agent runs.
  AgentOptions options{"dorvane", {"dorvane"}, work, sandbox_->dir() + "/bin:/usr/bin:/bin"};
  AgentProcess agent(*sandbox_, options);

  ASSERT_TRUE(eventually([&] { return readFile(work + "/log/dorvane.log").find("main, Found uname = alice") !=
                                      std::string::npos; },
                         kBusyMachineWait))
      << agent.standardError();
  EXPECT_FALSE(pathExists(sandbox_->dir() + "/bin/log"));
}

TEST_F(AgentEndToEnd, RelativeStartFromAVanishedWorkingDirectoryEndsWithStatusOne) {
  sandbox_->setLoginHistory(kAliceHistory);
  std::string program = sandbox_->installAgent("bin");
  std::string gone = sandbox_->dir() + "/gone";
  std::filesystem::create_directories(gone);
  // The program is started by its absolute path, so the start itself works; only argv[0] is
  // relative, and the folder it would be resolved against is gone.
  AgentOptions options{
      .program = program, .argv = {"./dorvane", "-vx"}, .workingDirectory = gone, .removeWorkingDirectory = true};
  AgentProcess agent(*sandbox_, options);

  EXPECT_EQ(agent.waitForExit(kBusyMachineWait), 1);
  std::string err = agent.standardError();
  auto lines = linesContaining(err, "");
  // With no place for a log, the reason goes to standard error as one stamped line.
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
  EXPECT_EQ(agent.standardOutput(), "");  // the banner would come after start-up
  EXPECT_EQ(sandbox_->loginHistoryRuns(), 0);
}

// --- Command line --------------------------------------------------------

TEST_F(AgentEndToEnd, DebugSendsTheLogToStandardOutputAndLeavesTheDiskAlone) {
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent({"-d"});

  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait));
  ASSERT_TRUE(eventually([&] { return agent->standardOutput().find("sendUname, ") != std::string::npos; },
                         kBusyMachineWait));
  auto lines = linesContaining(agent->standardOutput(), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "main, Found uname = alice");
  EXPECT_FALSE(pathExists(sandbox_->dir() + "/bin/log"));
  EXPECT_EQ(agent->standardError(), "");
}

TEST_F(AgentEndToEnd, EachVersionSwitchPrintsTheBannerOnceBeforeTheFirstCycle) {
  sandbox_->setLoginHistory(kAliceHistory);
  // With the first cycle held, what is on standard output by then was printed during start-up.
  sandbox_->holdLoginHistory();
  auto agent = startAgent({"-vx", "-vx"});

  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRuns() == 1; }, kBusyMachineWait));
  const std::string stars(69, '*');
  const std::string banner = stars + "\nDorvane " + std::string(dorvane::testing::kVersion) +
                             "\n  Company : Kestrow\n  Homepage : " + dorvane::testing::expectedHomepage() +
                             "\n  Contact : " + dorvane::testing::expectedContact() + "\n" + stars + "\n";
  EXPECT_EQ(agent->standardOutput(), banner + banner);

  sandbox_->releaseLoginHistory();
  ASSERT_TRUE(logHas("main, Found uname = alice"));
  // Checked again after a cycle: the banner is not repeated, and log lines go to the disk.
  EXPECT_EQ(agent->standardOutput(), banner + banner);
}

TEST_F(AgentEndToEnd, AWordEndsTheOptions) {
  sandbox_->setLoginHistory(kAliceHistory);
  // The -d after the word is no longer read as a switch, so the log still goes to the file and
  // standard output stays empty.
  auto agent = startAgent({"run", "-d"});
  ASSERT_TRUE(logHas("main, Found uname = alice"));
  EXPECT_EQ(agent->standardOutput(), "");
}

TEST_F(AgentEndToEnd, BadOptionsAndHelpEndTheProgramBeforeAnything) {
  // Where -vx follows the bad option or the help switch, the empty standard output checked below
  // shows that parsing stopped before reaching it. Help prints the same usage text to standard
  // error but ends with status 0.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // before the usage text; empty for help
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-d=maybe", "-vx"}, 2, "invalid boolean value \"maybe\" for -d: parse error\n"},
      {{"---d"}, 2, "bad flag syntax: ---d\n"},
      {{"-h"}, 0, ""},
      {{"--help", "-vx"}, 0, ""},
  };
  std::string program = sandbox_->installAgent("bin");
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), program);
    AgentProcess agent(*sandbox_, AgentOptions{.program = program, .argv = argv});
    EXPECT_EQ(agent.waitForExit(kBusyMachineWait), c.status) << c.args[0];
    // The usage text begins with argv[0] exactly as given, and the full comparison also shows that
    // -vx is not listed.
    EXPECT_EQ(agent.standardError(), c.firstLine + "Usage of " + program + ":\n  -d\tDebug\n");
    EXPECT_EQ(agent.standardOutput(), "");
  }
  // Checked once after all the runs: none of them got as far as looking up a user or making a log
  // folder.
  EXPECT_EQ(sandbox_->loginHistoryRuns(), 0);
  EXPECT_FALSE(pathExists(sandbox_->dir() + "/bin/log"));
}

}  // namespace
}  // namespace e2e
