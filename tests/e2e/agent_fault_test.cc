// The real agent against a hostile world: a log that churns, a log it cannot
// write, children that misbehave or are missing, servers and resolvers that
// never answer, and launchers that leave things behind. Each time the agent must stay up, keep delivering
// reports, and keep what it promises to keep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>

#include "e2e_harness.h"
#include "logon_report.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSizeLimit = 1048576;

class AgentFault : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enterPrivateNamespaces();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
    program_ = sandbox_->installAgent("bin");
  }

  void requireFakeTime() {
    if (fakeTimeLibrary().empty()) GTEST_SKIP() << "skipped: libfaketime is not installed (Debian package faketime)";
  }

  // Starts the agent; a speed above 1 runs its clocks that much faster.
  // `launcher` runs in the child just before exec (see AgentOptions).
  std::unique_ptr<AgentProcess> startAgent(int speed, std::function<void()> launcher = {},
                                           std::vector<std::string> args = {}) {
    args.insert(args.begin(), program_);
    AgentOptions options{.program = program_, .argv = args, .launcher = std::move(launcher)};
    if (speed > 1) options.environment = acceleratedTime(speed);
    return std::make_unique<AgentProcess>(*sandbox_, options);
  }

 public:
  std::string logFolder() const { return sandbox_->dir() + "/bin/log"; }
  std::string logFile() const { return logFolder() + "/dorvane.log"; }
  std::string logText() const { return readFile(logFile()); }
  size_t foundLines() const { return linesContaining(logText(), "main, Found uname = ").size(); }

 protected:

  // The server's name is not in the hosts file, so it is asked of a name
  // server on 127.0.0.1 (a MuteNameServer there never answers).
  void sendLookUpsToTheLocalNameServer() {
    sandbox_->setHosts("127.0.0.1 localhost\n");
    std::ofstream(sandbox_->dir() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    sandbox_->mountOver(sandbox_->dir() + "/resolv.conf", "/etc/resolv.conf");
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::string program_;
};

// --- The log ---------------------------------------------------------------

TEST_F(AgentFault, LogChurnKeepsThreeOldFilesOfWholeLines) {
  requireFakeTime();
  const std::string name(200 * 1024 + 17, 'u');  // two lines of it per cycle: a rotation every few cycles
  sandbox_->setLoginHistory(consoleLogin(name));
  auto agent = startAgent(300);  // nobody listens: 15-second cycles

  std::set<std::string> oldNamesSeen;
  size_t mostOldFiles = 0;
  auto lookAtFolder = [&] {
    size_t oldFiles = 0;
    std::error_code error;
    for (fs::directory_iterator it(logFolder(), error), end; !error && it != end; it.increment(error)) {
      std::string file = it->path().filename().string();
      if (file == "dorvane.log") continue;
      ++oldFiles;
      oldNamesSeen.insert(file);
    }
    mostOldFiles = std::max(mostOldFiles, oldFiles);
  };
  ASSERT_TRUE(eventually([&] {
    lookAtFolder();
    return sandbox_->loginHistoryRuns() >= 100 || !agent->running();
  }, 120s));
  ASSERT_TRUE(agent->running());

  sandbox_->holdLoginHistory();  // no line in flight while we look
  std::this_thread::sleep_for(500ms);
  std::vector<fs::path> oldFiles;
  ASSERT_TRUE(eventually([&] {
    oldFiles.clear();
    for (const auto& entry : fs::directory_iterator(logFolder())) {
      if (entry.path().filename() != "dorvane.log") oldFiles.push_back(entry.path());
    }
    return oldFiles.size() <= 3;
  }, 5s)) << oldFiles.size() << " old files";
  std::printf("[ figures  ] %d cycles, %zu old file names seen, at most %zu old files at a look\n",
              sandbox_->loginHistoryRuns() - 1, oldNamesSeen.size(), mostOldFiles);
  EXPECT_GE(oldNamesSeen.size(), 24u) << "too few rotations to show anything";

  oldFiles.push_back(logFile());
  for (const fs::path& file : oldFiles) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_TRUE(fs::is_regular_file(file));
    std::string text = readFile(file.string());
    EXPECT_LE(text.size(), kSizeLimit);
    EXPECT_EQ(wholeLinesProblem(text), "");
    for (const std::string& line : linesContaining(text, "main, Found uname = ")) {
      EXPECT_EQ(line.size(), 20 + std::string("main, Found uname = ").size() + name.size());
    }
  }
  sandbox_->releaseLoginHistory();
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentFault, NameOverTheLogLimitIsReportedWholeButNotLogged) {
  requireFakeTime();
  const std::string name(kSizeLimit + 100, 'v');
  sandbox_->setLoginHistory(consoleLogin(name));
  ReportListener server;
  auto agent = startAgent(20);

  ASSERT_TRUE(server.waitForReports(1, 30s));
  sandbox_->setLoginHistory(kAliceHistory);
  ASSERT_TRUE(server.waitForReports(2, 30s));
  ASSERT_TRUE(eventually([&] { return logText().find("sendUname, uname = alice") != std::string::npos; }, 10s));

  auto reports = server.reports();
  EXPECT_TRUE(reports[0] == "/DRV " + dorvane::getMD5Hash(name) + " " + name + " mac\n")
      << "report of " << reports[0].size() << " bytes";
  std::string log = logText();
  auto lines = linesContaining(log, "");
  ASSERT_EQ(lines.size(), 2u) << "the long name's lines must be refused, the next cycle's kept";
  EXPECT_EQ(lines[0].substr(20), "main, Found uname = alice");
  EXPECT_EQ(wholeLinesProblem(log), "");
  EXPECT_TRUE(agent->running());
}

struct LogFault {
  const char* name;
  bool beforeStart;                          // else once the first line is there
  void (*make)(Sandbox&, const std::string& folder);
  void (*clear)(Sandbox&, const std::string& folder);
  bool nothingLoggedMeanwhile;
};

void PrintTo(const LogFault& fault, std::ostream* out) { *out << fault.name; }

void fillFileSystem(const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  std::string block(4096, 'f');
  for (int i = 0; i < 1024 && out; ++i) {
    out.write(block.data(), block.size());
    out.flush();
  }
}

const LogFault kLogFaults[] = {
    {"FolderPathTakenByAFile", true,
     [](Sandbox&, const std::string& folder) { std::ofstream(folder) << "in the way\n"; },
     [](Sandbox&, const std::string& folder) { fs::remove(folder); }, true},
    {"FullFileSystem", true,
     [](Sandbox& sandbox, const std::string& folder) {
       fs::create_directories(folder);
       sandbox.mountTmpfs(folder, "size=64k");
       fillFileSystem(folder + "/filler");
     },
     [](Sandbox&, const std::string& folder) { fs::remove(folder + "/filler"); }, true},
    {"LiveFileDeleted", false,
     [](Sandbox&, const std::string& folder) { fs::remove(folder + "/dorvane.log"); },
     [](Sandbox&, const std::string&) {}, false},
    {"LiveFileReplacedByAFolder", false,
     [](Sandbox&, const std::string& folder) {
       fs::remove(folder + "/dorvane.log");
       fs::create_directories(folder + "/dorvane.log/inside");
     },
     [](Sandbox&, const std::string& folder) {
       if (fs::is_directory(folder + "/dorvane.log")) fs::remove_all(folder + "/dorvane.log");
     },
     false},
};

class AgentLogFault : public AgentFault, public ::testing::WithParamInterface<LogFault> {};

TEST_P(AgentLogFault, CostsLinesNotReportsAndLoggingResumes) {
  requireFakeTime();
  const LogFault& fault = GetParam();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  if (fault.beforeStart) fault.make(*sandbox_, logFolder());
  auto agent = startAgent(30);
  if (!fault.beforeStart) {
    ASSERT_TRUE(eventually([&] { return foundLines() >= 1; }, 20s));
    fault.make(*sandbox_, logFolder());
  }

  size_t reportsBefore = server.reports().size();
  ASSERT_TRUE(server.waitForReports(reportsBefore + 3, 30s)) << "reports stopped under the fault";
  ASSERT_TRUE(agent->running());
  if (fault.nothingLoggedMeanwhile) {
    EXPECT_EQ(foundLines(), 0u) << logText();
  }

  fault.clear(*sandbox_, logFolder());
  size_t reportsAtClear = server.reports().size();
  ASSERT_TRUE(server.waitForReports(reportsAtClear + 2, 30s));
  ASSERT_TRUE(eventually([&] { return foundLines() >= 1; }, 10s)) << "logging did not resume";
  struct stat status {};
  ASSERT_EQ(::stat(logFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(wholeLinesProblem(logText()), "");
  EXPECT_TRUE(agent->running());
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentLogFault, ::testing::ValuesIn(kLogFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The probe's child ------------------------------------------------------

struct ChildFault {
  const char* name;
  void (*make)(Sandbox&);
  std::string expectedName;
  int expectedWait;
};

void PrintTo(const ChildFault& fault, std::ostream* out) { *out << fault.name; }

// An empty file without execute permission, to mount over a program.
std::string unrunnable(Sandbox& sandbox) {
  std::string path = sandbox.dir() + "/unrunnable";
  std::ofstream(path).flush();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

const ChildFault kChildFaults[] = {
    {"MegabytesOnStandardError",
     [](Sandbox& sandbox) {
       sandbox.setLoginHistory(kAliceHistory);
       sandbox.setLoginHistoryNoise(5 * 1024 * 1024);
     },
     "alice", 60},
    {"ShellKilled", [](Sandbox& sandbox) { sandbox.setLoginHistoryKillingTheShell(kAliceHistory); }, "", 15},
    {"ShellMissing",
     [](Sandbox& sandbox) {
       sandbox.setLoginHistory(kAliceHistory);
       sandbox.mountOver(unrunnable(sandbox), "/bin/bash");
     },
     "", 15},
    {"LoginHistoryToolMissing",
     [](Sandbox& sandbox) {
       sandbox.setLoginHistory(kAliceHistory);
       sandbox.unmount("/usr/bin/last");
       sandbox.mountOver(unrunnable(sandbox), "/usr/bin/last");
     },
     "", 15},
};

class AgentChildFault : public AgentFault, public ::testing::WithParamInterface<ChildFault> {};

TEST_P(AgentChildFault, AgentLivesOnAndWaitsAsForAnyCycle) {
  requireFakeTime();
  const ChildFault& fault = GetParam();
  ReportListener server;
  fault.make(*sandbox_);
  auto agent = startAgent(10);

  ASSERT_TRUE(eventually([&] { return foundLines() >= 3 || !agent->running(); }, 40s)) << logText();
  ASSERT_TRUE(agent->running());
  auto found = linesContaining(logText(), "main, Found uname = ");
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].substr(20), "main, Found uname = " + fault.expectedName);
    if (i == 0) continue;
    long long gap = logStampSeconds(found[i]) - logStampSeconds(found[i - 1]);
    std::printf("[ figures  ] %s: %lld s between cycles\n", fault.name, gap);
    // The gap also holds the next probe, which may pipe megabytes through a
    // sanitized agent at ten times speed: more room above than below.
    EXPECT_GE(gap, fault.expectedWait - 2);
    EXPECT_LE(gap, fault.expectedWait + 4);
  }
  // A cycle logs its name before it sends, so the last report may still be
  // on its way when the log is read.
  const size_t expectedReports = fault.expectedName.empty() ? 0u : found.size();
  server.waitForReports(expectedReports, 10s);
  EXPECT_EQ(server.reports().size(), expectedReports);
  EXPECT_EQ(agent->standardError(), "");  // the child's complaints stay with the child
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentChildFault, ::testing::ValuesIn(kChildFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The network ------------------------------------------------------------

// Real time from the "sendUname, " line to the "sockWriteLine, " line: the
// cycle must give up within its 2-second budget, with one time-out line,
// and the agent live on.
void expectGivesUpWithinTheBudget(const AgentFault& test, AgentProcess& agent, const char* what) {
  using Clock = std::chrono::steady_clock;
  auto log = [&] { return test.logText(); };
  eventually([&] { return log().find("sendUname, ") != std::string::npos; }, 10s);
  const auto sent = Clock::now();
  eventually([&] { return log().find("sockWriteLine, ") != std::string::npos; }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  std::printf("[ figures  ] %s: cycle gave up %lld ms after sendUname\n", what,
              static_cast<long long>(took.count()));
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 2500ms);
  auto failures = linesContaining(log(), "sockWriteLine, ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("i/o timeout"), std::string::npos) << failures[0];
  EXPECT_TRUE(agent.running());
}

TEST_F(AgentFault, ResolverThatNeverAnswersCostsTwoSeconds) {
  sandbox_->setLoginHistory(kAliceHistory);
  sendLookUpsToTheLocalNameServer();
  MuteNameServer names;
  auto agent = startAgent(1);

  expectGivesUpWithinTheBudget(*this, *agent, "unanswered look-up");
  EXPECT_GE(names.queries(), 1);
}

TEST_F(AgentFault, SilentServerCostsTwoSeconds) {
  sandbox_->setLoginHistory(kAliceHistory);
  SilentServer server;
  auto agent = startAgent(1);

  expectGivesUpWithinTheBudget(*this, *agent, "silent server");
}

TEST_F(AgentFault, ResettingServerCountsAsDeliveredAndTheCycleEndsAtOnce) {
  requireFakeTime();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server(19002, ReportListener::Mode::kReset);
  auto agent = startAgent(10);

  ASSERT_TRUE(eventually([&] { return foundLines() >= 3; }, 40s));
  auto lines = linesContaining(logText(), "");
  std::vector<long long> sent;
  std::vector<long long> found;
  for (const auto& line : lines) {
    if (line.find("sendUname, ") != std::string::npos) sent.push_back(logStampSeconds(line));
    if (line.find("main, Found uname = ") != std::string::npos) found.push_back(logStampSeconds(line));
  }
  ASSERT_GE(sent.size(), 2u);
  for (size_t i = 0; i + 1 < found.size(); ++i) {
    long long cycleEndToNext = found[i + 1] - sent[i];
    std::printf("[ figures  ] reset server: %lld s from sendUname to the next cycle\n", cycleEndToNext);
    EXPECT_GE(cycleEndToNext, 59);
    EXPECT_LE(cycleEndToNext, 60 + 2);
  }
  EXPECT_TRUE(linesContaining(logText(), "sockWriteLine, ").empty());
  EXPECT_TRUE(agent->running());
}

// --- What a launcher leaves behind -----------------------------------------
// Ignored or blocked signals, a file-size limit, closed standard descriptors,
// extra open descriptors, a second copy of the agent in the same folder.

TEST_F(AgentFault, IgnoredChildSignalStillFindsTheConsoleUser) {
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  auto agent = startAgent(1, [] { ::signal(SIGCHLD, SIG_IGN); });

  ASSERT_TRUE(server.waitForReports(1, 10s)) << logText();
  EXPECT_EQ(server.reports()[0], kAliceReport);
  EXPECT_EQ(linesContaining(logText(), "main, Found uname = alice").size(), 1u) << logText();
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentFault, FileSizeLimitCostsLogLinesNotTheProcess) {
  // The log is already past the limit the launcher sets: every line fails.
  fs::create_directories(logFolder());
  const std::string before(8192, 'x');
  std::ofstream(logFile()) << before;
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  auto agent = startAgent(1, [] {
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });

  ASSERT_TRUE(server.waitForReports(1, 10s)) << "the agent died before reporting";
  EXPECT_EQ(server.reports()[0], kAliceReport);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(logText(), before);  // the lines are lost, the file untouched
}

TEST_F(AgentFault, ClosedStandardDescriptorsGetTheNullDevice) {
  // The name is looked up through a name server that never answers, so the
  // look-up's socket stays open while the agent logs the give-up.
  sandbox_->setLoginHistory(kAliceHistory);
  sendLookUpsToTheLocalNameServer();
  MuteNameServer names;
  auto agent = startAgent(
      1,
      [] {
        ::close(0);
        ::close(1);
        ::close(2);
      },
      {"-d"});

  ASSERT_TRUE(eventually([&] { return names.queries() >= 1; }, 10s));
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    fs::path target = fs::read_symlink("/proc/" + std::to_string(agent->pid()) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd << ": " << error.message();
  }
  std::this_thread::sleep_for(3s);  // past the 2 s give-up and its log line
  ASSERT_TRUE(agent->running());
  for (const std::string& datagram : names.datagrams()) {
    EXPECT_EQ(datagram.find("uname"), std::string::npos) << "a log line went to the name server";
    EXPECT_EQ(datagram.find("sockWriteLine"), std::string::npos) << "a log line went to the name server";
  }
}

TEST_F(AgentFault, InheritedDescriptorsStayOutOfTheProbe) {
  const std::string marker = sandbox_->dir() + "/inherited.marker";
  std::ofstream(marker) << "left open by the launcher\n";
  sandbox_->recordLoginHistoryDescriptors();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  auto agent = startAgent(1, [path = marker] {
    int fd = ::open(path.c_str(), O_RDONLY);
    ::dup2(fd, 7);  // without close-on-exec, as dup2 leaves it
    if (fd != 7) ::close(fd);
  });

  ASSERT_TRUE(server.waitForReports(1, 10s));
  const std::string held = sandbox_->loginHistoryDescriptors();
  ASSERT_NE(held.find(" 1 -> "), std::string::npos) << "no listing: " << held;
  EXPECT_EQ(held.find("inherited.marker"), std::string::npos) << held;
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(agent->pid()) + "/fd/7")) << "the agent itself keeps it";
}

TEST_F(AgentFault, BlockedStopSignalStillStopsTheAgent) {
  sandbox_->setLoginHistory(kAliceHistory);
  auto agent = startAgent(1, [] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  });

  ASSERT_TRUE(eventually([&] { return !logText().empty(); }, 10s));
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !agent->running(); }, 2s)) << "SIGTERM did not stop the agent";
}

TEST_F(AgentFault, TwoCopiesInOneFolderKeepEveryLogFileUnderTheLimit) {
  requireFakeTime();
  const std::string name(100 * 1024 + 17, 'u');  // two lines of it per cycle and copy
  sandbox_->setLoginHistory(consoleLogin(name));
  // Nobody listens: 15-second cycles, 50 ms at 300 times real time.
  auto first = startAgent(300);
  auto second = startAgent(300);

  // Stop after some 2 MiB of log, before a fourth old file would be pruned.
  uint64_t largest = 0;
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    for (fs::directory_iterator it(logFolder(), error), end; !error && it != end; it.increment(error)) {
      largest = std::max<uint64_t>(largest, fs::file_size(it->path(), error));
    }
    return sandbox_->loginHistoryRuns() >= 14;
  }, 60s));
  sandbox_->holdLoginHistory();
  std::this_thread::sleep_for(1s);  // both copies now wait inside the probe
  ASSERT_TRUE(first->running() && second->running());

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logFolder())) files.push_back(entry.path());
  ASSERT_LE(files.size(), 4u) << "old files were pruned: the count below would not hold";
  size_t found = 0;
  size_t sent = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string text = readFile(file.string());
    largest = std::max<uint64_t>(largest, text.size());
    EXPECT_EQ(wholeLinesProblem(text), "");
    for (const std::string& line : linesContaining(text, "main, Found uname = ")) {
      EXPECT_EQ(line.size(), 20 + std::string("main, Found uname = ").size() + name.size());
      ++found;
    }
    sent += linesContaining(text, "sendUname, uname = ").size();
  }
  std::printf("[ figures  ] %zu files, largest %llu bytes\n", files.size(),
              static_cast<unsigned long long>(largest));
  EXPECT_LE(largest, kSizeLimit);
  // Every finished probe was logged once, and reported once: the two copies
  // now held inside their probes have not logged theirs.
  const size_t finishedProbes = static_cast<size_t>(sandbox_->loginHistoryRuns() - 2);
  EXPECT_EQ(found, finishedProbes);
  EXPECT_EQ(sent, finishedProbes);
  sandbox_->releaseLoginHistory();
}

}  // namespace
}  // namespace e2e
