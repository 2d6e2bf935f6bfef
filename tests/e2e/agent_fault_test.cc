// The real agent against a hostile world: a log that churns, a log it cannot
// write, children that misbehave or are missing, servers and resolvers that
// never answer, and launchers that leave things behind. Each time the agent must stay up, keep delivering
// reports, and keep what it promises to keep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>

#include "e2e_harness.h"
#include "logon_report.h"
#include "old_log_name.h"
#include "unique_fd.h"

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

  // Starts the agent; a speed above 1 runs its clocks that much faster and
  // writes down the waits it asks for (waitRecord).
  // `launcher` runs in the child just before exec (see AgentOptions).
  std::unique_ptr<AgentProcess> startAgent(int speed, std::function<void()> launcher = {},
                                           std::vector<std::string> args = {}) {
    args.insert(args.begin(), program_);
    AgentOptions options{.program = program_, .argv = args, .launcher = std::move(launcher)};
    if (speed > 1) options.environment = acceleratedTime(speed, waitRecord());
    return std::make_unique<AgentProcess>(*sandbox_, options);
  }

  // Starts the agent at real speed, writing down the waits it asks for.
  std::unique_ptr<AgentProcess> startAgentRecordingWaits() {
    AgentOptions options{.program = program_, .argv = {program_}, .environment = recordedWaits(waitRecord())};
    return std::make_unique<AgentProcess>(*sandbox_, options);
  }

  // The agent's waits between cycles, as it asked for them, in order.
  std::vector<std::chrono::nanoseconds> requestedWaits(const AgentProcess& agent) const {
    return requestedTimers(waitRecord(), agent.pid());
  }

 public:
  std::string logFolder() const { return sandbox_->dir() + "/bin/log"; }
  std::string logFile() const { return logFolder() + "/dorvane.log"; }
  std::string logText() const { return readFile(logFile()); }
  std::string waitRecord() const { return sandbox_->waitRecord(); }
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

// --- Start-up under sped-up clocks ------------------------------------------

// Every run under libfaketime depends on this: a sanitized agent there once
// waited for itself before main at most lengths of its path, and only the
// sandbox's path length kept these runs going (sanitizerAllocatorsWithoutClock,
// e2e_harness.h). Started from paths of every length over a wide span, the
// agent must reach main each time: an unknown switch makes it say so and
// exit with status 2.
TEST_F(AgentFault, StartsUnderFakeTimeWhateverTheLengthOfItsPath) {
  requireFakeTime();
  const size_t fixedPart = sandbox_->dir().size() + std::string("//dorvane").size();
  for (size_t folderName = 1; folderName <= 64; ++folderName) {
    const std::string folder = sandbox_->dir() + "/" + std::string(folderName, 'p');
    fs::create_directory(folder);
    const std::string program = folder + "/dorvane";
    fs::create_hard_link(program_, program);
    AgentOptions options{.program = program,
                         .argv = {program, "-no-such-switch"},
                         .environment = acceleratedTime(10, waitRecord())};
    AgentProcess agent(*sandbox_, options);
    const int status = agent.waitForExit(kBusyMachineWait);
    ASSERT_EQ(status, 2) << "started from a path of " << fixedPart + folderName << " characters, the agent "
                         << (status == -1 ? "did not reach main in time" : "ended otherwise") << "; "
                         << agent.standardError();
    EXPECT_NE(agent.standardError().find("flag provided but not defined: -no-such-switch"), std::string::npos)
        << agent.standardError();
  }
}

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
  }, 10 * kBusyMachineWait));
  ASSERT_TRUE(agent->running());

  sandbox_->holdLoginHistory();  // no line in flight while we look
  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRunsHeld() >= 1 || !agent->running(); }, kBusyMachineWait));
  std::vector<fs::path> oldFiles;
  ASSERT_TRUE(eventually([&] {
    oldFiles.clear();
    for (const auto& entry : fs::directory_iterator(logFolder())) {
      if (entry.path().filename() != "dorvane.log") oldFiles.push_back(entry.path());
    }
    return oldFiles.size() <= 3;
  }, kBusyMachineWait)) << oldFiles.size() << " old files";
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
  ReportServer server(kReportPort);
  auto agent = startAgent(20);

  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait));
  sandbox_->setLoginHistory(kAliceHistory);
  ASSERT_TRUE(server.waitForReports(2, kBusyMachineWait));
  ASSERT_TRUE(eventually([&] { return logText().find("sendUname, uname = alice") != std::string::npos; }, kBusyMachineWait));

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
  ReportServer server(kReportPort);
  if (fault.beforeStart) fault.make(*sandbox_, logFolder());
  auto agent = startAgent(30);
  if (!fault.beforeStart) {
    ASSERT_TRUE(eventually([&] { return foundLines() >= 1; }, kBusyMachineWait));
    fault.make(*sandbox_, logFolder());
  }

  size_t reportsBefore = server.reports().size();
  ASSERT_TRUE(server.waitForReports(reportsBefore + 3, kBusyMachineWait)) << "reports stopped under the fault";
  ASSERT_TRUE(agent->running());
  if (fault.nothingLoggedMeanwhile) {
    EXPECT_EQ(foundLines(), 0u) << logText();
  }

  fault.clear(*sandbox_, logFolder());
  size_t reportsAtClear = server.reports().size();
  ASSERT_TRUE(server.waitForReports(reportsAtClear + 2, kBusyMachineWait));
  ASSERT_TRUE(eventually([&] { return foundLines() >= 1; }, kBusyMachineWait)) << "logging did not resume";
  struct stat status {};
  ASSERT_EQ(::stat(logFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(wholeLinesProblem(logText()), "");
  EXPECT_TRUE(agent->running());
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentLogFault, ::testing::ValuesIn(kLogFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A log that ends inside a line (a power cut while the agent wrote): the
// agent's first line starts a line of its own, and the fragment stays.
TEST_F(AgentFault, FirstLineAfterATornLastLineStartsALine) {
  fs::create_directories(logFolder());
  const std::string before = "2026/12/17 03:43:19 main, Found uname = alice\n";
  const std::string torn = "2026/12/17 03:43:20 main, Found una";
  std::ofstream(logFile()) << before << torn;
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(1);
  ASSERT_TRUE(eventually([&] { return foundLines() >= 2; }, kBusyMachineWait)) << logText();
  const std::string text = logText();
  ASSERT_EQ(text.substr(0, before.size() + torn.size() + 1), before + torn + "\n");
  const std::string written = text.substr(before.size() + torn.size() + 1);
  EXPECT_EQ(wholeLinesProblem(written), "") << text;
  EXPECT_NE(written.find("main, Found uname = alice\n"), std::string::npos) << text;
  EXPECT_TRUE(agent->running());
}

// --- A log folder in other hands -------------------------------------------
// The agent runs as root; its log folder may have been made, or left
// writable, by another user, who can then put links at the log file's name.

constexpr uid_t kOtherUser = 12345;

std::vector<std::string> oldLogFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("dorvane-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An old log name stamped `minutesAgo` before now.
std::string oldLogName(int minutesAgo) {
  return dorvane::formatOldLogName(dorvane::splitLogFileName("dorvane.log"),
                                   std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo));
}

struct LinkAtTheLogName {
  const char* name;
  bool atStart;  // else swapped in once the agent has logged
  bool symbolic;
};

void PrintTo(const LinkAtTheLogName& link, std::ostream* out) { *out << link.name; }

const LinkAtTheLogName kLinksAtTheLogName[] = {
    {"SymbolicLinkAtStart", true, true},
    {"HardLinkAtStart", true, false},
    {"SymbolicLinkSwappedIn", false, true},
    {"HardLinkSwappedIn", false, false},
};

class AgentLogLink : public AgentFault, public ::testing::WithParamInterface<LinkAtTheLogName> {};

TEST_P(AgentLogLink, NeverWritesOutsideTheLogFolder) {
  requireFakeTime();
  const LinkAtTheLogName& link = GetParam();
  // What the other user wants root to write into, and an old-log name of
  // theirs that leads to another file outside.
  const std::string target = sandbox_->dir() + "/secret.conf";
  const std::string targetText = "setting = value\n";  // 16 bytes
  std::ofstream(target) << targetText;
  const std::string lured = sandbox_->dir() + "/lured.txt";
  std::ofstream(lured) << "keep me\n";
  fs::create_directories(logFolder());
  ASSERT_EQ(::chown(logFolder().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(logFolder().c_str(), 0755), 0);
  for (int minutes = 5; minutes >= 2; --minutes) std::ofstream(logFolder() + "/" + oldLogName(minutes)) << "old\n";
  fs::create_symlink(lured, logFolder() + "/" + oldLogName(60));

  auto putLink = [&] {
    fs::remove(logFile());
    if (link.symbolic) {
      fs::create_symlink(target, logFile());
    } else {
      fs::create_hard_link(target, logFile());
    }
    ::lchown(logFile().c_str(), kOtherUser, kOtherUser);
  };
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  if (link.atStart) putLink();
  auto agent = startAgent(30);
  ASSERT_TRUE(eventually([&] { return foundLines() >= 1; }, kBusyMachineWait)) << logText();
  if (!link.atStart) putLink();

  ASSERT_TRUE(server.waitForReports(server.reports().size() + 3, kBusyMachineWait));
  ASSERT_TRUE(eventually([&] { return foundLines() >= 1; }, kBusyMachineWait)) << "logging did not resume";
  EXPECT_EQ(readFile(target), targetText);
  EXPECT_EQ(readFile(lured), "keep me\n");
  struct stat status {};
  ASSERT_EQ(::lstat(logFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(wholeLinesProblem(logText()), "");
  // The link itself was renamed away under an old name, the old-named link
  // left as it was, and the old plain files pruned to three.
  struct stat targetStatus {};
  ASSERT_EQ(::stat(target.c_str(), &targetStatus), 0);
  auto look = [&](size_t& plainFiles, bool& renamedLink, bool& luringLink) {
    plainFiles = 0;
    renamedLink = luringLink = false;
    for (const std::string& name : oldLogFiles(logFolder())) {
      const std::string path = logFolder() + "/" + name;
      struct stat old {};
      if (::lstat(path.c_str(), &old) != 0) continue;
      if (S_ISLNK(old.st_mode)) {
        const fs::path leadsTo = fs::read_symlink(path);
        luringLink = luringLink || leadsTo == lured;
        renamedLink = renamedLink || leadsTo == target;
        continue;
      }
      ++plainFiles;
      renamedLink = renamedLink || old.st_ino == targetStatus.st_ino;
    }
  };
  size_t plainFiles = 0;
  bool renamedLink = false;
  bool luringLink = false;
  EXPECT_TRUE(eventually([&] {
    look(plainFiles, renamedLink, luringLink);
    return plainFiles == 3;
  }, kBusyMachineWait)) << ::testing::PrintToString(oldLogFiles(logFolder()));
  EXPECT_TRUE(renamedLink) << ::testing::PrintToString(oldLogFiles(logFolder()));
  EXPECT_TRUE(luringLink);
  EXPECT_TRUE(agent->running());
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentLogLink, ::testing::ValuesIn(kLinksAtTheLogName),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A link where the log folder goes ---------------------------------------
// Whoever can write the folder the agent was started from (the base folder)
// can put a link at `log`. The agent follows it only where nobody but root
// could have made it, and so every further link on the way and every folder
// a name is looked up in; any other link is a folder that cannot be made.

// `log` leads to `elsewhere` beside the base folder: straight, or through
// the folder `shared` there, in which a second link leads on.
struct LinkAtTheLogFolder {
  const char* name;
  uid_t baseOwner;
  mode_t baseMode;
  mode_t sharedMode;  // 0: no `shared`, `log` leads straight on
  uid_t sharedLinkOwner;
  bool absolute;  // the links name their targets from the root (the sandbox mounted at /mnt)
  bool followed;
};

void PrintTo(const LinkAtTheLogFolder& link, std::ostream* out) { *out << link.name; }

const LinkAtTheLogFolder kLinksAtTheLogFolder[] = {
    {"BaseFolderOfAnotherUser", kOtherUser, 0755, 0, 0, false, false},
    {"BaseFolderWritableByAnyoneSticky", 0, 01777, 0, 0, false, false},
    {"BaseFolderOnlyRootCanWrite", 0, 0755, 0, 0, false, true},  // an admin's link to a larger disk
    // Root's link through a folder anyone can write, where another user
    // put a link of their own.
    {"ThroughAFolderWritableByAnyone", 0, 0755, 0777, kOtherUser, false, false},
    {"ThroughAStickyFolderWritableByAnyone", 0, 0755, 01777, kOtherUser, false, false},
    {"ChainThroughFoldersOnlyRootCanWrite", 0, 0755, 0755, 0, true, true},
};

class AgentLogFolderLink : public AgentFault, public ::testing::WithParamInterface<LinkAtTheLogFolder> {};

TEST_P(AgentLogFolderLink, IsFollowedOnlyWhereOnlyRootCouldHaveMadeIt) {
  requireFakeTime();
  const LinkAtTheLogFolder& link = GetParam();
  const std::string base = fs::path(program_).parent_path().string();
  const std::string elsewhere = sandbox_->dir() + "/elsewhere";
  const std::string shared = sandbox_->dir() + "/shared";
  fs::create_directories(elsewhere);
  std::vector<std::string> theirs;
  for (int minutes = 6; minutes >= 2; --minutes) theirs.push_back(oldLogName(minutes));
  for (const std::string& name : theirs) std::ofstream(elsewhere + "/" + name) << "theirs\n";
  theirs.push_back("notes.txt");
  std::ofstream(elsewhere + "/notes.txt") << "theirs\n";
  std::sort(theirs.begin(), theirs.end());
  std::string from = "..";
  if (link.absolute) {
    if (!fs::is_directory("/mnt")) GTEST_SKIP() << "skipped: no /mnt to mount the sandbox on";
    sandbox_->mountOver(sandbox_->dir(), "/mnt");
    from = "/mnt";
  }
  if (link.sharedMode != 0) {
    fs::create_directories(shared);
    fs::create_directory_symlink(from + "/elsewhere", shared + "/dorvane-log");
    ASSERT_EQ(::lchown((shared + "/dorvane-log").c_str(), link.sharedLinkOwner, link.sharedLinkOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), link.sharedMode), 0);
    fs::create_directory_symlink(from + "/shared/dorvane-log", logFolder());
  } else {
    fs::create_directory_symlink(from + "/elsewhere", logFolder());
  }
  ASSERT_EQ(::lchown(logFolder().c_str(), link.baseOwner, link.baseOwner), 0);
  ASSERT_EQ(::chown(base.c_str(), link.baseOwner, link.baseOwner), 0);
  ASSERT_EQ(::chmod(base.c_str(), link.baseMode), 0);

  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(30);
  ASSERT_TRUE(server.waitForReports(3, kBusyMachineWait)) << "reports stopped";
  ASSERT_TRUE(agent->running());
  std::vector<std::string> there;
  for (const auto& entry : fs::directory_iterator(elsewhere)) there.push_back(entry.path().filename().string());
  std::sort(there.begin(), there.end());
  if (link.followed) {
    ASSERT_TRUE(eventually([&] { return foundLines() >= 3; }, kBusyMachineWait)) << "nothing logged through the link";
    EXPECT_EQ(wholeLinesProblem(logText()), "");
    EXPECT_TRUE(eventually([&] { return oldLogFiles(elsewhere).size() == 3; }, kBusyMachineWait))
        << ::testing::PrintToString(oldLogFiles(elsewhere));
  } else {
    EXPECT_EQ(there, theirs) << "made or deleted a file through the link";
    for (const std::string& name : theirs) EXPECT_EQ(readFile(elsewhere + "/" + name), "theirs\n") << name;
    EXPECT_EQ(agent->standardError(), "");
  }
  struct stat status {};
  ASSERT_EQ(::lstat(logFolder().c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link itself was touched";
  std::vector<std::string> inBase;
  for (const auto& entry : fs::directory_iterator(base)) inBase.push_back(entry.path().filename().string());
  std::sort(inBase.begin(), inBase.end());
  EXPECT_EQ(inBase, (std::vector<std::string>{"dorvane", "log"}));
  EXPECT_TRUE(agent->running());
  ::chmod(base.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentLogFolderLink, ::testing::ValuesIn(kLinksAtTheLogFolder),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A clock once set ahead -------------------------------------------------

// Three old files stamped a year ahead (rotated while the clock was wrong):
// the files the agent rotates now are kept, and the three ahead give way.
TEST_F(AgentFault, OldFilesStampedAheadGiveWayToWhatTheAgentRotates) {
  requireFakeTime();
  fs::create_directories(logFolder());
  std::vector<std::string> ahead;
  for (int minutes = 3; minutes >= 1; --minutes) ahead.push_back(oldLogName(minutes - 365 * 24 * 60));
  for (const std::string& name : ahead) std::ofstream(logFolder() + "/" + name) << "ahead\n";
  const std::string name(200 * 1024 + 17, 'u');  // two lines of it per cycle: a rotation every few cycles
  sandbox_->setLoginHistory(consoleLogin(name));
  auto agent = startAgent(300);  // nobody listens: 15-second cycles

  // Every old name the agent made, seen at any look.
  std::set<std::string> rotated;
  auto look = [&] {
    for (const std::string& old : oldLogFiles(logFolder())) {
      if (std::find(ahead.begin(), ahead.end(), old) == ahead.end()) rotated.insert(old);
    }
  };
  ASSERT_TRUE(eventually([&] {
    look();
    return sandbox_->loginHistoryRuns() >= 16 || !agent->running();
  }, 5 * kBusyMachineWait));
  ASSERT_TRUE(agent->running());
  sandbox_->holdLoginHistory();  // no line in flight while we look
  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRunsHeld() >= 1 || !agent->running(); }, kBusyMachineWait));
  look();
  const std::vector<std::string> left = oldLogFiles(logFolder());
  std::printf("[ figures  ] %d cycles, %zu rotations seen, left: %s\n", sandbox_->loginHistoryRuns() - 1,
              rotated.size(), ::testing::PrintToString(left).c_str());
  for (const std::string& old : left) {
    EXPECT_EQ(std::find(ahead.begin(), ahead.end(), old), ahead.end())
        << old << ": a file stamped ahead pushed out what the agent rotated since";
  }
  // The three newest the agent made.
  ASSERT_GE(rotated.size(), 3u) << "too few rotations kept to show anything";
  EXPECT_EQ(left, std::vector<std::string>(std::prev(rotated.end(), 3), rotated.end()));
  sandbox_->releaseLoginHistory();
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentFault, PrunePassDueAtStartWaitsForAThread) {
  requireFakeTime();
  // The agent runs as a user allowed no process or thread beyond its own
  // main thread: neither the probe nor the prune thread can start, until
  // the limit is lifted from outside. The limit counts every process of
  // the user on the machine, so the user is one of this test's own:
  // anything else running as the same user would be counted with the agent
  // and could take the thread the lifted limit is to allow.
  const uid_t user = unusedUserId();
  fs::create_directories(logFolder());
  std::vector<std::string> old;
  for (int minutes = 6; minutes >= 2; --minutes) old.push_back(oldLogName(minutes));
  for (const std::string& name : old) std::ofstream(logFolder() + "/" + name) << "old\n";
  for (const std::string& path : {fs::path(program_).parent_path().string(), logFolder(), program_}) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0);
  }
  for (const std::string& name : old) ::chown((logFolder() + "/" + name).c_str(), user, user);
  // Set after the change of user, or the exec itself would be refused.
  auto agent = startAgent(30, [user] {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(125);
    struct rlimit one;
    ::getrlimit(RLIMIT_NPROC, &one);  // the hard limit stays, to be lifted to
    one.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(125);
  });

  // Two cycles take a second at this speed.
  ASSERT_TRUE(eventually([&] { return foundLines() >= 2 || !agent->running(); }, kBusyMachineWait))
      << "no two cycles under the limit" << agentReport(*agent, logText());
  ASSERT_TRUE(agent->running()) << agentReport(*agent, logText());
  // The speed-up is what makes a minute enough: without the recorder, which
  // runs the agent's continuous clock at that speed, every wait would take
  // its real 15 s.
  ASSERT_EQ(agent->standardError().find("cannot be preloaded"), std::string::npos)
      << "the agent runs at real speed" << agentReport(*agent, logText());
  ASSERT_EQ(oldLogFiles(logFolder()), old) << "a thread could start: the limit did not hold"
                                           << agentReport(*agent, logText());

  // Lifted by a process of the same user: root may lack the capability to
  // change another user's limits.
  const pid_t lifter = ::fork();
  if (lifter == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    struct rlimit plenty;
    ::getrlimit(RLIMIT_NPROC, &plenty);
    plenty.rlim_cur = plenty.rlim_max;
    ::_exit(::prlimit(agent->pid(), RLIMIT_NPROC, &plenty, nullptr) == 0 ? 0 : 1);
  }
  int lifted = -1;
  ASSERT_EQ(::waitpid(lifter, &lifted, 0), lifter);
  ASSERT_TRUE(WIFEXITED(lifted) && WEXITSTATUS(lifted) == 0) << "could not lift the limit";
  const size_t linesAtLift = foundLines();
  // The next line asks for the thread again: within half a second of
  // cycles at this speed.
  EXPECT_TRUE(eventually([&] { return oldLogFiles(logFolder()).size() == 3; }, kBusyMachineWait))
      << "no prune pass after the limit was lifted (" << linesAtLift << " cycles then, " << foundLines()
      << " now): " << ::testing::PrintToString(oldLogFiles(logFolder())) << agentReport(*agent, logText());
  EXPECT_EQ(oldLogFiles(logFolder()), std::vector<std::string>(old.end() - 3, old.end()));
  EXPECT_TRUE(agent->running()) << agentReport(*agent, logText());
}

TEST_F(AgentFault, LockHeldElsewhereCostsOneWaitInAll) {
  requireFakeTime();
  // Anyone who can read the log file can lock it, and keep the lock.
  fs::create_directories(logFolder());
  std::ofstream(logFile()) << "";
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  dorvane::UniqueFd readyReader(ends[0]);
  dorvane::UniqueFd readyWriter(ends[1]);
  const pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(logFile().c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(readyWriter.get(), "x", 1);
    for (;;) ::pause();
  }
  readyWriter.reset();
  char byte;
  ASSERT_EQ(::read(readyReader.get(), &byte, 1), 1) << "the lock holder did not start";
  readyReader.reset();

  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(10);
  ASSERT_TRUE(server.waitForReports(5, 2 * kBusyMachineWait));
  ASSERT_TRUE(eventually([&] { return foundLines() >= 5; }, kBusyMachineWait));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // The lock is retried a millisecond at a time: one second's wait is 999
  // pauses between 1000 tries. The first line waits; no line after it does
  // (each would cost another 999).
  const auto pauses = requestedSleeps(waitRecord(), agent->pid(), 0ns);
  const auto lockPauses = std::count(pauses.begin(), pauses.end(), 1ms);
  std::printf("[ figures  ] lock held elsewhere: %zd pauses of 1 ms over %zu cycles\n",
              static_cast<ssize_t>(lockPauses), foundLines());
  EXPECT_EQ(lockPauses, 999);
  // The wait after the first report is drawn; the rest are the fixed 60 s.
  const auto waits = requestedWaits(*agent);
  ASSERT_GE(waits.size(), 4u);
  EXPECT_GE(waits[0], 1s);
  EXPECT_LE(waits[0], 60s);
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 60s) << waits[i].count() << " ns";
  EXPECT_GE(linesContaining(logText(), "sendUname, uname = alice").size(), 4u);
  EXPECT_EQ(wholeLinesProblem(logText()), "");
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentFault, LocalTimeFollowsAChangeOfTheSystemsTimeZone) {
  requireFakeTime();
  const std::string utc = "/usr/share/zoneinfo/Etc/UTC";
  const std::string kathmandu = "/usr/share/zoneinfo/Asia/Kathmandu";  // 5:45 ahead, no summer time
  if (!fs::exists(utc) || !fs::exists(kathmandu)) GTEST_SKIP() << "skipped: no time zone data (Debian package tzdata)";
  // The system's zone as launchd leaves it: no TZ, /etc/localtime decides.
  fs::copy_file(utc, sandbox_->dir() + "/zone-utc");
  fs::copy_file(kathmandu, sandbox_->dir() + "/zone-kathmandu");
  sandbox_->mountOver(sandbox_->dir() + "/zone-utc", "/etc/localtime");
  const char* savedTz = ::getenv("TZ");
  const std::string saved = savedTz ? savedTz : "";
  ::unsetenv("TZ");
  sandbox_->setLoginHistory(kAliceHistory);
  auto agent = startAgent(20);  // nobody listens: 15-second cycles
  if (savedTz) ::setenv("TZ", saved.c_str(), 1);

  ASSERT_TRUE(eventually([&] { return foundLines() >= 2; }, kBusyMachineWait)) << logText();
  sandbox_->unmount("/etc/localtime");
  sandbox_->mountOver(sandbox_->dir() + "/zone-kathmandu", "/etc/localtime");
  const size_t before = foundLines();
  ASSERT_TRUE(eventually([&] { return foundLines() >= before + 2; }, kBusyMachineWait)) << logText();

  auto found = linesContaining(logText(), "main, Found uname = ");
  long long largest = 0;
  for (size_t i = 1; i < found.size(); ++i) {
    largest = std::max(largest, logStampSeconds(found[i]) - logStampSeconds(found[i - 1]));
  }
  // One gap holds the change of zone: 5 h 45 min on top of the 15 s wait.
  // Above it only what the probes took, stretched twentyfold (a busy
  // machine's seconds are minutes here); a zone off by even the finest step
  // between zones, a quarter of an hour, stays out.
  std::printf("[ figures  ] largest gap between cycles: %lld s\n", largest);
  EXPECT_GE(largest, 5 * 3600 + 45 * 60 + 15);
  EXPECT_LT(largest, 5 * 3600 + 45 * 60 + 15 + 15 * 60);
  EXPECT_TRUE(agent->running());
}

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
  ReportServer server(kReportPort);
  fault.make(*sandbox_);
  auto agent = startAgent(10);

  ASSERT_TRUE(eventually([&] { return foundLines() >= 3 || !agent->running(); }, 2 * kBusyMachineWait)) << logText();
  ASSERT_TRUE(agent->running());
  auto found = linesContaining(logText(), "main, Found uname = ");
  const auto waits = requestedWaits(*agent);
  ASSERT_GE(waits.size(), found.size() - 1);
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].substr(20), "main, Found uname = " + fault.expectedName);
    if (i == 0) continue;
    // The wait after the first delivered report is drawn, within the fixed one.
    const bool drawn = i == 1 && !fault.expectedName.empty();
    const auto expected = drawn ? std::chrono::duration_cast<std::chrono::seconds>(waits[0])
                                : std::chrono::seconds(fault.expectedWait);
    EXPECT_GE(expected, 1s);
    EXPECT_LE(expected, std::chrono::seconds(fault.expectedWait));
    EXPECT_EQ(waits[i - 1], expected) << "cycle " << i << ": " << waits[i - 1].count() << " ns";
    long long gap = logStampSeconds(found[i]) - logStampSeconds(found[i - 1]);
    std::printf("[ figures  ] %s: %lld s between cycles\n", fault.name, gap);
    EXPECT_GE(gap, expected.count());
    EXPECT_LE(gap, expected.count() + busyMachineAllowance(10));
  }
  // A cycle logs its name before it sends, so the last report may still be
  // on its way when the log is read.
  const size_t expectedReports = fault.expectedName.empty() ? 0u : found.size();
  server.waitForReports(expectedReports, kBusyMachineWait);
  EXPECT_EQ(server.reports().size(), expectedReports);
  EXPECT_EQ(agent->standardError(), "");  // the child's complaints stay with the child
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentChildFault, ::testing::ValuesIn(kChildFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The network ------------------------------------------------------------

// When a line first showed in the log, in real time, as a window: it was
// written after `notYet` (the start of the last read that missed it, or a
// moment known to come before it) and before `seen` (the end of the first
// read that found it).
struct Sighting {
  std::chrono::steady_clock::time_point notYet;
  std::chrono::steady_clock::time_point seen;
  bool found = false;
};

Sighting watchLogFor(const AgentFault& test, const std::string& needle,
                     std::chrono::steady_clock::time_point notBefore, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  Sighting sighting;
  sighting.notYet = notBefore;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto before = Clock::now();
    const bool there = test.logText().find(needle) != std::string::npos;
    const auto after = Clock::now();
    if (there) {
      sighting.seen = after;
      sighting.found = true;
      return sighting;
    }
    sighting.notYet = before;
    if (after >= deadline) return sighting;
    std::this_thread::sleep_for(1ms);
  }
}

// The cycle must give up with one time-out line, and the agent live on,
// once the report's budget (2 s, held exactly by logon_report_test's
// SockWriteLineTest.BuiltInBudgetIsTwoSeconds) is spent; measured in real
// time from the "sendUname, " line to the "sockWriteLine, " line. The agent
// takes its deadline after writing the first and writes the second only
// once the deadline has passed, so the time between the two writes is the
// budget plus what the agent's own scheduling adds, never less.
//  - Lower bound, with no allowance: the longest the two sightings allow
//    (from the last read that missed the first line to the first read that
//    found the second) is at least the budget on any machine, however busy;
//    a shorter budget fails as soon as it is shorter by more than the
//    millisecond or so between reads.
//  - Upper bound: the shortest the sightings allow is at most the budget
//    plus the agent's scheduling delays, twice (taking the deadline after
//    the first line; waking at it and writing the second), which on a busy
//    machine (two CPU hogs per core) stay within tens of milliseconds; 500
//    ms leaves room for that and still fails a budget of 2.5 s or more. A
//    budget a little over 2 s shows in the time-outs the agent asks for
//    (SilentServerCostsTwoSeconds).
// `started` is a moment before the agent was started.
void expectGivesUpWithinTheBudget(const AgentFault& test, AgentProcess& agent, const char* what,
                                  std::chrono::steady_clock::time_point started) {
  constexpr auto kBudget = 2000ms;
  constexpr auto kSchedulingSlack = 500ms;
  const Sighting sent = watchLogFor(test, "sendUname, ", started, kBusyMachineWait);
  ASSERT_TRUE(sent.found) << test.logText();
  const Sighting gaveUp = watchLogFor(test, "sockWriteLine, ", sent.notYet, kBusyMachineWait);
  ASSERT_TRUE(gaveUp.found) << test.logText();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto longest = duration_cast<milliseconds>(gaveUp.seen - sent.notYet);
  const auto shortest = duration_cast<milliseconds>(gaveUp.notYet - sent.seen);
  std::printf("[ figures  ] %s: cycle gave up %lld to %lld ms after sendUname\n", what,
              static_cast<long long>(shortest.count()), static_cast<long long>(longest.count()));
  EXPECT_GE(longest, kBudget);
  EXPECT_LE(shortest, kBudget + kSchedulingSlack);
  auto failures = linesContaining(test.logText(), "sockWriteLine, ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("i/o timeout"), std::string::npos) << failures[0];
  EXPECT_TRUE(agent.running());
}

TEST_F(AgentFault, ResolverThatNeverAnswersCostsTwoSeconds) {
  sandbox_->setLoginHistory(kAliceHistory);
  sendLookUpsToTheLocalNameServer();
  MuteNameServer names;
  const auto started = std::chrono::steady_clock::now();
  auto agent = startAgent(1);

  expectGivesUpWithinTheBudget(*this, *agent, "unanswered look-up", started);
  EXPECT_GE(names.queries(), 1);
}

TEST_F(AgentFault, SilentServerCostsTwoSeconds) {
  sandbox_->setLoginHistory(kAliceHistory);
  SilentServer server(kReportPort);
  ASSERT_TRUE(server.silent()) << "the report port's backlog never filled";
  const auto started = std::chrono::steady_clock::now();
  auto agent = startAgentRecordingWaits();

  expectGivesUpWithinTheBudget(*this, *agent, "silent server", started);
  // The budget as the agent hands it to the system: its waits for the
  // connection never ask for more than what is left of 2 s, however long
  // the machine took to get there.
  const auto timeouts = requestedPollTimeouts(waitRecord(), agent->pid());
  const int longest = timeouts.empty() ? -1 : *std::max_element(timeouts.begin(), timeouts.end());
  std::printf("[ figures  ] silent server: longest wait for the connection asked for: %d ms\n", longest);
  EXPECT_GT(longest, 0);
  EXPECT_LE(longest, 2000);
}

TEST_F(AgentFault, ResettingServerCountsAsDeliveredAndTheCycleEndsAtOnce) {
  requireFakeTime();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort, ReportServer::Mode::kReset);
  auto agent = startAgent(10);

  ASSERT_TRUE(eventually([&] { return foundLines() >= 3; }, 2 * kBusyMachineWait));
  auto lines = linesContaining(logText(), "");
  std::vector<long long> sent;
  std::vector<long long> found;
  for (const auto& line : lines) {
    if (line.find("sendUname, ") != std::string::npos) sent.push_back(logStampSeconds(line));
    if (line.find("main, Found uname = ") != std::string::npos) found.push_back(logStampSeconds(line));
  }
  ASSERT_GE(sent.size(), 2u);
  const auto waits = requestedWaits(*agent);
  ASSERT_GE(waits.size(), found.size() - 1);
  for (size_t i = 0; i + 1 < found.size(); ++i) {
    // The wait after the first report is drawn, within the fixed 60 s.
    const auto expected = i == 0 ? std::chrono::duration_cast<std::chrono::seconds>(waits[0]) : 60s;
    EXPECT_GE(expected, 1s);
    EXPECT_LE(expected, 60s);
    EXPECT_EQ(waits[i], expected) << "cycle " << i + 1 << ": " << waits[i].count() << " ns";
    long long cycleEndToNext = found[i + 1] - sent[i];
    std::printf("[ figures  ] reset server: %lld s from sendUname to the next cycle\n", cycleEndToNext);
    EXPECT_GE(cycleEndToNext, expected.count());
    EXPECT_LE(cycleEndToNext, expected.count() + busyMachineAllowance(10));
  }
  EXPECT_TRUE(linesContaining(logText(), "sockWriteLine, ").empty());
  EXPECT_TRUE(agent->running());
}

// --- What a launcher leaves behind -----------------------------------------
// Ignored or blocked signals, a file-size limit, closed standard descriptors,
// extra open descriptors, a second copy of the agent in the same folder.

TEST_F(AgentFault, IgnoredChildSignalStillFindsTheConsoleUser) {
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(1, [] { ::signal(SIGCHLD, SIG_IGN); });

  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << logText();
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
  ReportServer server(kReportPort);
  auto agent = startAgent(1, [] {
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });

  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait)) << "the agent died before reporting";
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

  ASSERT_TRUE(eventually([&] { return names.queries() >= 1; }, kBusyMachineWait));
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    fs::path target = fs::read_symlink("/proc/" + std::to_string(agent->pid()) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd << ": " << error.message();
  }
  // The first cycle gave up (2 s) and logged it: the agent waits for the next.
  ASSERT_TRUE(eventually([&] { return sampleProcess(agent->pid()).holdsWaitTimer || !agent->running(); },
                         kBusyMachineWait));
  ASSERT_TRUE(agent->running());
  for (const std::string& datagram : names.datagrams()) {
    EXPECT_EQ(datagram.find("uname"), std::string::npos) << "a log line went to the name server";
    EXPECT_EQ(datagram.find("sockWriteLine"), std::string::npos) << "a log line went to the name server";
  }
}

// A launcher that allows 5 descriptors: with the standard three and the
// log folder open, one is left, and the log file takes it before the
// address watch can: the log shows each cycle, and why the watch cannot
// run. (Nobody listens: cycles 15 s apart.)
TEST_F(AgentFault, FiveDescriptorsStillShowEachCycleAndWhyTheWatchCannotRun) {
  if (DORVANE_SANITIZED_BUILD) {
    GTEST_SKIP() << "skipped: the sanitizers' runtime needs descriptors of its own beside the agent's five";
  }
  sandbox_->setLoginHistory(kAliceHistory);
  auto agent = startAgent(1, [] {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);  // the launcher passes on the standard three alone
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 5;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
  const auto watchTrouble = [&] { return linesContaining(logText(), "main, Cannot watch the addresses"); };
  ASSERT_TRUE(eventually([&] { return foundLines() >= 2 && !watchTrouble().empty(); }, 60s))
      << "log:\n" << logText() << "standard error:\n" << agent->standardError();
  const auto trouble = watchTrouble();
  ASSERT_EQ(trouble.size(), 1u) << logText();
  EXPECT_NE(trouble[0].find("Too many open files"), std::string::npos) << trouble[0];
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentFault, InheritedDescriptorsStayOutOfTheProbe) {
  const std::string marker = sandbox_->dir() + "/inherited.marker";
  std::ofstream(marker) << "left open by the launcher\n";
  sandbox_->recordLoginHistoryDescriptors();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(1, [path = marker] {
    int fd = ::open(path.c_str(), O_RDONLY);
    ::dup2(fd, 7);  // without close-on-exec, as dup2 leaves it
    if (fd != 7) ::close(fd);
  });

  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait));
  const std::string held = sandbox_->loginHistoryDescriptors();
  ASSERT_NE(held.find(" 1 -> "), std::string::npos) << "no listing: " << held;
  EXPECT_EQ(held.find("inherited.marker"), std::string::npos) << held;
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(agent->pid()) + "/fd/7")) << "the agent itself keeps it";
}

// A locked-down container: getrandom refused and no /dev/urandom. The
// agent must still start, report, draw the wait after its first report
// (from its own seed then) and go on reporting, sped up thirtyfold.
TEST_F(AgentFault, NoRandomSourceAtAllStillRunsEveryCycle) {
  requireFakeTime();
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(30, withoutRandomSource);

  // An agent that ended fails the test at once, with what it said.
  eventually([&] { return server.reports().size() >= 3 || !agent->running(); }, 60s);
  ASSERT_TRUE(agent->running()) << agent->standardError() << logText();
  ASSERT_GE(server.reports().size(), 3u) << logText();
  EXPECT_EQ(agent->standardError(), "");
  const auto waits = requestedWaits(*agent);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_GE(waits[0], 1s);  // drawn after the first report
  EXPECT_LE(waits[0], 60s);
  EXPECT_EQ(waits[1], 60s);
}

TEST_F(AgentFault, StopSignalStopsTheAgentWhateverTheLauncherLeft) {
  struct Case {
    const char* what;
    void (*launcher)();
    int signal;
    bool stops;
  };
  const Case cases[] = {
      {"SIGTERM blocked",
       [] {
         sigset_t blocked;
         sigemptyset(&blocked);
         sigaddset(&blocked, SIGTERM);
         ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
       },
       SIGTERM, true},
      {"SIGTERM ignored (trap '' TERM)", [] { ::signal(SIGTERM, SIG_IGN); }, SIGTERM, true},
      // nohup relies on an ignored SIGHUP staying ignored.
      {"SIGHUP ignored (nohup)", [] { ::signal(SIGHUP, SIG_IGN); }, SIGHUP, false},
  };
  sandbox_->setLoginHistory(kAliceHistory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logFolder());
    auto agent = startAgent(1, c.launcher);
    ASSERT_TRUE(eventually([&] { return !logText().empty(); }, kBusyMachineWait));
    ASSERT_EQ(::kill(agent->pid(), c.signal), 0);
    if (c.stops) {
      EXPECT_TRUE(eventually([&] { return !agent->running(); }, kBusyMachineWait)) << "the signal did not stop the agent";
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(agent->running());
    }
  }
}

// Every run, another copy's line comes between the agent's look at the log
// file and its write: this test, standing for the other copy, holds the lock
// on the file when the agent's first line comes, and fills the file up only
// once it sees the agent waiting for the lock (its main thread asleep
// between two tries, which only the lock wait does there; /proc shows it).
// The agent must take the size under the lock and rotate; a size taken
// before would take the file past the limit.
TEST_F(AgentFault, ALineThatWaitedForTheLockStillKeepsTheFileUnderTheLimit) {
  fs::create_directories(logFolder());
  std::ofstream(logFile()) << "";  // there to be locked before the agent's first line
  dorvane::UniqueFd other(::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  sandbox_->setLoginHistory(kAliceHistory);
  ReportServer server(kReportPort);
  auto agent = startAgent(1);

  // The lock wait lasts a second; the test needs a few milliseconds of it.
  const bool waiting =
      eventually([&] { return dorvane::testing::sleepsInNanosleep(agent->pid(), agent->pid()); }, kBusyMachineWait);
  // Whole lines, ten bytes short of the limit: the agent's line no longer fits.
  std::string filler;
  const std::string stamp = "2026/01/01 00:00:00 ";
  while (filler.size() < kSizeLimit - 10) {
    const size_t room = kSizeLimit - 10 - filler.size();
    const size_t size = room >= 2 * 100 ? 100 : room;
    filler += stamp + std::string(size - stamp.size() - 1, 'o') + "\n";
  }
  ASSERT_TRUE(waiting) << "the agent never waited for the lock: " << logText();
  struct stat before {};
  ASSERT_EQ(::fstat(other.get(), &before), 0);
  if (before.st_size != 0) {
    // Only a machine too busy to let this test run for a second does that.
    GTEST_SKIP() << "the agent's lock wait ran out before the file could be filled: nothing was tested";
  }
  ASSERT_EQ(::write(other.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ::flock(other.get(), LOCK_UN);
  ASSERT_TRUE(server.waitForReports(1, kBusyMachineWait));

  // The filled file went away whole; the agent's lines began a fresh one.
  const std::vector<std::string> old = oldLogFiles(logFolder());
  ASSERT_EQ(old.size(), 1u) << logText().size() << " bytes in the log file";
  const std::string full = readFile(logFolder() + "/" + old[0]);
  EXPECT_LE(full.size(), kSizeLimit);
  EXPECT_TRUE(full == filler) << "the old file holds " << full.size() << " bytes, not the " << filler.size()
                              << " the other copy wrote";
  const std::string live = logText();
  EXPECT_EQ(linesContaining(live, "main, Found uname = alice").size(), 1u) << live.size() << " bytes";
  EXPECT_EQ(wholeLinesProblem(live), "");
  EXPECT_TRUE(agent->running());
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
  }, 5 * kBusyMachineWait));
  sandbox_->holdLoginHistory();
  // Until both copies wait inside the probe, every line before it written.
  ASSERT_TRUE(eventually([&] { return sandbox_->loginHistoryRunsHeld() >= 2 || !first->running() || !second->running(); },
                         kBusyMachineWait));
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
