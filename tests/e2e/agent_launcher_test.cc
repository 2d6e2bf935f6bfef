// The real agent started by launchers that leave things behind: ignored or
// blocked signals, a file-size limit, closed standard descriptors, extra
// open descriptors, and a second copy of the agent in the same folder. Each
// must leave the agent reporting, stoppable and within its log bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "e2e_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSizeLimit = 1048576;

class AgentLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enterPrivateNamespaces();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    sandbox_ = std::make_unique<Sandbox>();
    program_ = sandbox_->installAgent("bin");
  }

  std::unique_ptr<AgentProcess> startAgent(std::function<void()> launcher, std::vector<std::string> args = {},
                                           int speed = 1) {
    args.insert(args.begin(), program_);
    AgentOptions options{.program = program_, .argv = args, .launcher = std::move(launcher)};
    if (speed > 1) options.environment = acceleratedTime(speed);
    return std::make_unique<AgentProcess>(*sandbox_, options);
  }

  std::string logFolder() const { return sandbox_->dir() + "/bin/log"; }
  std::string logFile() const { return logFolder() + "/dorvane.log"; }
  std::string logText() const { return readFile(logFile()); }

  std::unique_ptr<Sandbox> sandbox_;
  std::string program_;
};

TEST_F(AgentLauncher, IgnoredChildSignalStillFindsTheConsoleUser) {
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  auto agent = startAgent([] { ::signal(SIGCHLD, SIG_IGN); });

  ASSERT_TRUE(server.waitForReports(1, 10s)) << logText();
  EXPECT_EQ(server.reports()[0], kAliceReport);
  EXPECT_EQ(linesContaining(logText(), "main, Found uname = alice").size(), 1u) << logText();
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentLauncher, FileSizeLimitCostsLogLinesNotTheProcess) {
  // The log is already past the limit the launcher sets: every line fails.
  fs::create_directories(logFolder());
  const std::string before(8192, 'x');
  std::ofstream(logFile()) << before;
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  auto agent = startAgent([] {
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });

  ASSERT_TRUE(server.waitForReports(1, 10s)) << "the agent died before reporting";
  EXPECT_EQ(server.reports()[0], kAliceReport);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(logText(), before);  // the lines are lost, the file untouched
}

TEST_F(AgentLauncher, ClosedStandardDescriptorsGetTheNullDevice) {
  // The name is looked up through a name server that never answers, so the
  // look-up's socket stays open while the agent logs the give-up.
  sandbox_->setLoginHistory(kAliceHistory);
  sandbox_->setHosts("127.0.0.1 localhost\n");
  std::ofstream(sandbox_->dir() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  sandbox_->mountOver(sandbox_->dir() + "/resolv.conf", "/etc/resolv.conf");
  MuteNameServer names;
  auto agent = startAgent(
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

TEST_F(AgentLauncher, InheritedDescriptorsStayOutOfTheProbe) {
  const std::string marker = sandbox_->dir() + "/inherited.marker";
  std::ofstream(marker) << "left open by the launcher\n";
  sandbox_->recordLoginHistoryDescriptors();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportListener server;
  auto agent = startAgent([path = marker] {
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

TEST_F(AgentLauncher, BlockedStopSignalStillStopsTheAgent) {
  sandbox_->setLoginHistory(kAliceHistory);
  auto agent = startAgent([] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  });

  ASSERT_TRUE(eventually([&] { return !logText().empty(); }, 10s));
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !agent->running(); }, 2s)) << "SIGTERM did not stop the agent";
}

TEST_F(AgentLauncher, TwoCopiesInOneFolderKeepEveryLogFileUnderTheLimit) {
  if (fakeTimeLibrary().empty()) GTEST_SKIP() << "skipped: libfaketime is not installed (Debian package faketime)";
  const std::string name(100 * 1024 + 17, 'u');  // two lines of it per cycle and copy
  sandbox_->setLoginHistory(consoleLogin(name));
  // Nobody listens: 15-second cycles, 50 ms at 300 times real time.
  auto first = startAgent({}, {}, 300);
  auto second = startAgent({}, {}, 300);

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
