#include "old_log_pruner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "env_fake.h"
#include "failing_allocations.h"
#include "test_helpers.h"
#include "unique_fd.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using namespace dorvane::testing;
using std::chrono::milliseconds;

enum class Kind { kFile, kFolder, kLink };

struct Entry {
  std::string name;
  Kind kind = Kind::kFile;
};

// A descriptor of `folder`, as the log writer hands the pruner one.
UniqueFd openFolder(const std::string& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// One pass over `folder` at `now` (milliseconds since 1970).
void prune(const std::string& folder, int64_t now, const LogSettings& limits = LogSettings{}) {
  const UniqueFd folderFd = openFolder(folder);
  ASSERT_TRUE(folderFd) << folder;
  pruneOldLogFiles(folderFd.get(), {"dorvane", ".log"}, Env::TimePoint(milliseconds(now)), limits);
}

void makeEntries(const fs::path& folder, const std::vector<Entry>& entries) {
  fs::create_directories(folder);
  for (const Entry& entry : entries) {
    const fs::path path = folder / entry.name;
    switch (entry.kind) {
      case Kind::kFile: writeFile(path, entry.name + "\n"); break;
      case Kind::kFolder: fs::create_directory(path); break;
      case Kind::kLink: fs::create_symlink("dorvane.log", path); break;
    }
  }
}

TEST(PruneOldLogFiles, KeepsTheThreeNewestOfAtMostFourWeeks) {
  // The pass runs at 2026-12-15T00:00:00.000 UTC; four weeks earlier is
  // 2026-11-17T00:00:00.000.
  const int64_t passMoment = 1797292800000;
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  const fs::path folder = fs::path(temp.path()) / "log";
  struct Case {
    const char* what;
    std::vector<Entry> present;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {
      {"five old files",
       {{"dorvane-2026-12-10T08-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-11T08-00-00.000.log"},
        {"dorvane-2026-12-13T08-00-00.000.log"},
        {"dorvane-2026-12-12T08-00-00.000.log"}},
       {"dorvane-2026-12-12T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
        "dorvane-2026-12-14T08-00-00.000.log"}},
      {"compressed twins count once",
       {{"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log.gz"},
        {"dorvane-2026-12-13T08-00-00.000.log.gz"},
        {"dorvane-2026-12-12T08-00-00.000.log"},
        {"dorvane-2026-12-12T08-00-00.000.log.gz"},
        {"dorvane-2026-12-11T08-00-00.000.log"},
        {"dorvane-2026-12-11T08-00-00.000.log.gz"}},
       {"dorvane-2026-12-12T08-00-00.000.log", "dorvane-2026-12-12T08-00-00.000.log.gz",
        "dorvane-2026-12-13T08-00-00.000.log.gz", "dorvane-2026-12-14T08-00-00.000.log",
        "dorvane-2026-12-14T08-00-00.000.log.gz"}},
      {"same second, milliseconds decide",
       {{"dorvane-2026-12-14T08-00-00.001.log"},
        {"dorvane-2026-12-14T08-00-00.003.log"},
        {"dorvane-2026-12-14T08-00-00.002.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"}},
       {"dorvane-2026-12-14T08-00-00.001.log", "dorvane-2026-12-14T08-00-00.002.log",
        "dorvane-2026-12-14T08-00-00.003.log"}},
      {"older than four weeks, even among the three newest",
       {{"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-11-17T00-00-00.000.log"},
        {"dorvane-2026-11-16T23-59-59.999.log.gz"},
        {"dorvane-2025-01-01T00-00-00.000.log"}},
       {"dorvane-2026-11-17T00-00-00.000.log", "dorvane-2026-12-14T08-00-00.000.log"}},
      // Both far stamps are read: 1600 takes the third place and goes by
      // age, 9999 (ahead of the clock, so ranked last) goes by count.
      {"stamps of any four-digit year",
       {{"dorvane-9999-12-31T23-59-59.999.log"},
        {"dorvane-1600-01-01T00-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-13T08-00-00.000.log"}},
       {"dorvane-2026-12-13T08-00-00.000.log", "dorvane-2026-12-14T08-00-00.000.log"}},
      // Stamps more than a day ahead of the pass (rotated while the clock
      // was set ahead) rank below every other, newest first among
      // themselves: they give way as files with past stamps arrive.
      {"three a year ahead, two rotated since the clock was put right: those two and the newest ahead",
       {{"dorvane-2027-12-01T08-00-00.000.log"},
        {"dorvane-2027-12-02T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-14T09-00-00.000.log"}},
       {"dorvane-2026-12-14T08-00-00.000.log", "dorvane-2026-12-14T09-00-00.000.log", "dorvane-2027-12-03T08-00-00.000.log"}},
      {"three ahead, three rotated since: none ahead left",
       {{"dorvane-2027-12-01T08-00-00.000.log"},
        {"dorvane-2027-12-02T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-14T09-00-00.000.log"},
        {"dorvane-2026-12-14T10-00-00.000.log"}},
       {"dorvane-2026-12-14T08-00-00.000.log", "dorvane-2026-12-14T09-00-00.000.log", "dorvane-2026-12-14T10-00-00.000.log"}},
      {"four ahead, none rotated since: the newest three ahead",
       {{"dorvane-2027-12-01T08-00-00.000.log"},
        {"dorvane-2027-12-02T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log"},
        {"dorvane-2027-11-30T08-00-00.000.log"}},
       {"dorvane-2027-12-01T08-00-00.000.log", "dorvane-2027-12-02T08-00-00.000.log", "dorvane-2027-12-03T08-00-00.000.log"}},
      {"ahead and past the age limit: the past one ranks first and goes by age",
       {{"dorvane-2027-12-01T08-00-00.000.log"},
        {"dorvane-2027-12-02T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log"},
        {"dorvane-2026-01-01T08-00-00.000.log"}},
       {"dorvane-2027-12-02T08-00-00.000.log", "dorvane-2027-12-03T08-00-00.000.log"}},
      // A stamp up to a day ahead (the clock stepped back a little by a
      // time server) ranks by its stamp like any other.
      {"the clock stepped back by seconds: a stamp five seconds ahead is the newest",
       {{"dorvane-2026-12-12T08-00-00.000.log"},
        {"dorvane-2026-12-13T08-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-15T00-00-05.000.log"}},
       {"dorvane-2026-12-13T08-00-00.000.log", "dorvane-2026-12-14T08-00-00.000.log", "dorvane-2026-12-15T00-00-05.000.log"}},
      {"a stamp a day ahead of the pass ranks by its stamp, one a millisecond further is ahead",
       {{"dorvane-2027-12-01T08-00-00.000.log"},
        {"dorvane-2027-12-02T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log"},
        {"dorvane-2026-12-16T00-00-00.000.log"},
        {"dorvane-2026-12-16T00-00-00.001.log"}},
       {"dorvane-2026-12-16T00-00-00.000.log", "dorvane-2027-12-02T08-00-00.000.log", "dorvane-2027-12-03T08-00-00.000.log"}},
      {"compressed twins ahead count once",
       {{"dorvane-2027-12-01T08-00-00.000.log"},
        {"dorvane-2027-12-02T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log"},
        {"dorvane-2027-12-03T08-00-00.000.log.gz"},
        {"dorvane-2026-12-14T08-00-00.000.log"}},
       {"dorvane-2026-12-14T08-00-00.000.log", "dorvane-2027-12-02T08-00-00.000.log", "dorvane-2027-12-03T08-00-00.000.log", "dorvane-2027-12-03T08-00-00.000.log.gz"}},
      {"other entries are neither counted nor touched",
       {{"dorvane.log"},
        {"dorvane-2026-12-14T23-00-00.000.log", Kind::kFolder},
        {"dorvane-2026-12-14T22-00-00.000.log", Kind::kLink},
        {"dorvane-2026-02-30T08-00-00.000.log"},
        {"dorvane-2020-01-01T08-00-00.log"},
        {"dorvane-2020-01-01T08-00-00.000.log.bak"},
        {"other-2020-01-01T08-00-00.000.log"},
        {"notes.txt"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-13T08-00-00.000.log"},
        {"dorvane-2026-12-12T08-00-00.000.log"},
        {"dorvane-2026-12-11T08-00-00.000.log"}},
       {"dorvane-2020-01-01T08-00-00.000.log.bak", "dorvane-2020-01-01T08-00-00.log",
        "dorvane-2026-02-30T08-00-00.000.log", "dorvane-2026-12-12T08-00-00.000.log",
        "dorvane-2026-12-13T08-00-00.000.log", "dorvane-2026-12-14T08-00-00.000.log",
        "dorvane-2026-12-14T22-00-00.000.log", "dorvane-2026-12-14T23-00-00.000.log",
        "dorvane.log", "notes.txt", "other-2020-01-01T08-00-00.000.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeEntries(folder, c.present);
    prune(folder.string(), passMoment);
    EXPECT_EQ(namesIn(folder), c.remaining);
    fs::remove_all(folder);
  }
}

TEST(PruneOldLogFiles, LimitsComeFromTheSettings) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  for (const char* name : {"dorvane-2026-12-14T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
                           "dorvane-2026-12-01T08-00-00.000.log", "dorvane-2026-12-15T01-00-00.000.log"}) {
    writeFile(temp.path() + "/" + name, "x\n");
  }
  // One kept, nothing older than a week, and no stamp ahead of the clock
  // ranked by its stamp: the newest in the past alone survives.
  const LogSettings limits{.oldFilesKept = 1,
                           .oldFileMaxAge = std::chrono::hours(7 * 24),
                           .futureStampTolerance = std::chrono::hours(0)};
  prune(temp.path(), 1797292800000, limits);
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"dorvane-2026-12-14T08-00-00.000.log"});
}

TEST(PruneOldLogFiles, AgeLimitHoldsBelowAMillisecond) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  // Exactly four weeks before the pass's whole millisecond, and one later.
  for (const char* name : {"dorvane-2026-11-17T00-00-00.000.log", "dorvane-2026-11-17T00-00-00.001.log"}) {
    writeFile(temp.path() + "/" + name, "x\n");
  }
  // A microsecond past 2026-12-15T00:00:00.000 UTC: the first stamp is
  // older than the limit by that microsecond.
  const Env::TimePoint pass = Env::TimePoint(milliseconds(1797292800000)) + std::chrono::microseconds(1);
  const UniqueFd folder = openFolder(temp.path());
  pruneOldLogFiles(folder.get(), {"dorvane", ".log"}, pass, LogSettings{});
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"dorvane-2026-11-17T00-00-00.001.log"});
}

TEST(OldLogPruner, RunsAPassPerRequestAndReadsTheClockAtThePass) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  FakeEnv env(1797292800000);  // 2026-12-15T00:00:00.000 UTC
  OldLogPruner pruner(env, {"dorvane", ".log"}, LogSettings{});
  pruner.waitUntilIdle();  // nothing asked yet: returns at once
  writeFile(temp.path() + "/dorvane-2026-12-01T08-00-00.000.log", "x\n");
  const UniqueFd folder = openFolder(temp.path());
  ASSERT_TRUE(pruner.request(folder.get()));
  pruner.waitUntilIdle();
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"dorvane-2026-12-01T08-00-00.000.log"});

  env.set(1797292800000 + 28LL * 24 * 60 * 60 * 1000);  // four weeks on: that file is too old
  ASSERT_TRUE(pruner.request(folder.get()));
  pruner.waitUntilIdle();
  EXPECT_TRUE(namesIn(temp.path()).empty());
}

// Once the clock has caught up, a stamp that was ahead (see the cases with
// stamps ahead above) is an ordinary past stamp again and ranks by its time.
TEST(PruneOldLogFiles, AStampTheClockHasPassedRanksByItsTimeAgain) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  for (const char* name : {"dorvane-2026-12-14T08-00-00.000.log", "dorvane-2026-12-14T09-00-00.000.log",
                           "dorvane-2026-12-14T10-00-00.000.log", "dorvane-2026-12-20T08-00-00.000.log"}) {
    writeFile(temp.path() + "/" + name, "x\n");
  }
  prune(temp.path(), 1797292800000);  // 2026-12-15: the 20th is ahead and goes
  EXPECT_EQ(namesIn(temp.path()).size(), 3u);
  EXPECT_FALSE(fs::exists(temp.path() + "/dorvane-2026-12-20T08-00-00.000.log"));

  writeFile(temp.path() + "/dorvane-2026-12-20T08-00-00.000.log", "x\n");
  prune(temp.path(), 1797292800000 + 6LL * 24 * 60 * 60 * 1000);  // 2026-12-21: it is the newest
  EXPECT_EQ(namesIn(temp.path()),
            (std::vector<std::string>{"dorvane-2026-12-14T09-00-00.000.log", "dorvane-2026-12-14T10-00-00.000.log",
                                      "dorvane-2026-12-20T08-00-00.000.log"}));
}

// --- Working from the folder's descriptor -----------------------------------

// The pass lists and deletes in the folder it was handed, whatever lies at
// the folder's path by then: a link swapped in there leads nowhere.
TEST(OldLogPruner, PrunesTheFolderItWasHandedNotWhatLiesAtItsPathLater) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  const fs::path folder = fs::path(temp.path()) / "log";
  const fs::path moved = fs::path(temp.path()) / "moved";
  const fs::path elsewhere = fs::path(temp.path()) / "elsewhere";
  const std::vector<std::string> five = {
      "dorvane-2026-12-10T08-00-00.000.log", "dorvane-2026-12-11T08-00-00.000.log",
      "dorvane-2026-12-12T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
      "dorvane-2026-12-14T08-00-00.000.log"};
  std::vector<Entry> entries;
  for (const std::string& name : five) entries.push_back({name});
  makeEntries(folder, entries);
  makeEntries(elsewhere, entries);

  FakeEnv env(1797292800000);
  OldLogPruner pruner(env, {"dorvane", ".log"}, LogSettings{});
  {
    const UniqueFd folderFd = openFolder(folder.string());
    fs::rename(folder, moved);
    fs::create_directory_symlink(elsewhere, folder);
    ASSERT_TRUE(pruner.request(folderFd.get()));
  }  // the caller's descriptor may close at once
  pruner.waitUntilIdle();
  EXPECT_EQ(namesIn(moved), std::vector<std::string>(five.end() - 3, five.end()));
  EXPECT_EQ(namesIn(elsewhere), five);
}

// The pruner reads the folder through a descriptor opened afresh for each
// pass: the reading position of the one it was handed (shared by its
// duplicates) plays no part, so every pass sees every file.
TEST(OldLogPruner, EveryPassOverOneDescriptorSeesTheWholeFolder) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  FakeEnv env(1797292800000);
  OldLogPruner pruner(env, {"dorvane", ".log"}, LogSettings{});
  const UniqueFd folder = openFolder(temp.path());
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    for (int day = 10; day < 15; ++day) {
      writeFile(temp.path() + "/dorvane-2026-12-" + std::to_string(day) + "T0" + std::to_string(pass) +
                    "-00-00.000.log",
                "x\n");
    }
    ASSERT_TRUE(pruner.request(folder.get()));
    pruner.waitUntilIdle();
    EXPECT_EQ(namesIn(temp.path()).size(), 3u);
  }
}

// --- Out of memory ----------------------------------------------------------

// A pass that runs out of memory while listing leaves no descriptor and no
// listing open: a hundred of them hold exactly what was held before.
TEST(PruneOldLogFiles, APassThatRunsOutOfMemoryLeavesNothingOpen) {
  if (!FailingAllocations::available()) GTEST_SKIP() << "skipped: allocations cannot be made to fail in this build";
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  for (int day = 10; day < 15; ++day) {
    writeFile(temp.path() + "/dorvane-2026-12-" + std::to_string(day) + "T08-00-00.000.log", "x\n");
  }
  const UniqueFd folder = openFolder(temp.path());
  const std::set<int> before = openDescriptors();
  const long refusedBefore = FailingAllocations::refused();
  for (int pass = 0; pass < 100; ++pass) {
    FailingAllocations noMemory(FailingAllocations::Where::kThisThread);
    EXPECT_THROW(pruneOldLogFiles(folder.get(), {"dorvane", ".log"},
                                  Env::TimePoint(milliseconds(1797292800000)), LogSettings{}),
                 std::bad_alloc);
  }
  EXPECT_GE(FailingAllocations::refused() - refusedBefore, 100);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(namesIn(temp.path()).size(), 5u);  // nothing deleted half way
}

// The same on the pruner's own thread: each pass that runs out of memory is
// given up with nothing left open, and the next one does its work.
TEST(OldLogPruner, PassesThatRunOutOfMemoryLeaveNothingOpenAndTheNextOneWorks) {
  if (!FailingAllocations::available()) GTEST_SKIP() << "skipped: allocations cannot be made to fail in this build";
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  for (int day = 10; day < 15; ++day) {
    writeFile(temp.path() + "/dorvane-2026-12-" + std::to_string(day) + "T08-00-00.000.log", "x\n");
  }
  FakeEnv env(1797292800000);
  OldLogPruner pruner(env, {"dorvane", ".log"}, LogSettings{});
  const UniqueFd folder = openFolder(temp.path());
  ASSERT_TRUE(pruner.request(folder.get()));  // the thread starts, its first pass prunes
  pruner.waitUntilIdle();
  for (int day = 1; day < 3; ++day) {
    writeFile(temp.path() + "/dorvane-2026-12-0" + std::to_string(day) + "T08-00-00.000.log", "x\n");
  }
  const std::set<int> before = openDescriptors();
  const long refusedBefore = FailingAllocations::refused();
  {
    FailingAllocations noMemory(FailingAllocations::Where::kOtherThreads);
    for (int pass = 0; pass < 100; ++pass) {
      ASSERT_TRUE(pruner.request(folder.get()));
      pruner.waitUntilIdle();
    }
  }
  EXPECT_GE(FailingAllocations::refused() - refusedBefore, 100);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(namesIn(temp.path()).size(), 5u);

  ASSERT_TRUE(pruner.request(folder.get()));
  pruner.waitUntilIdle();
  EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"dorvane-2026-12-12T08-00-00.000.log",
                                                            "dorvane-2026-12-13T08-00-00.000.log",
                                                            "dorvane-2026-12-14T08-00-00.000.log"}));
}

}  // namespace
}  // namespace dorvane
