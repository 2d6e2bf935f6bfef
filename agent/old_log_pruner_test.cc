#include "old_log_pruner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env_fake.h"
#include "test_helpers.h"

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
      {"stamps of any four-digit year",
       {{"dorvane-9999-12-31T23-59-59.999.log"},
        {"dorvane-1600-01-01T00-00-00.000.log"},
        {"dorvane-2026-12-14T08-00-00.000.log"},
        {"dorvane-2026-12-13T08-00-00.000.log"},
        {"dorvane-2026-12-12T08-00-00.000.log"}},
       {"dorvane-2026-12-13T08-00-00.000.log", "dorvane-2026-12-14T08-00-00.000.log",
        "dorvane-9999-12-31T23-59-59.999.log"}},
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
    pruneOldLogFiles(folder.string(), {"dorvane", ".log"}, Env::TimePoint(milliseconds(passMoment)),
                     LogSettings{});
    EXPECT_EQ(namesIn(folder), c.remaining);
    fs::remove_all(folder);
  }
}

TEST(PruneOldLogFiles, LimitsComeFromTheSettings) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  for (const char* name : {"dorvane-2026-12-14T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
                           "dorvane-2026-12-01T08-00-00.000.log"}) {
    writeFile(temp.path() + "/" + name, "x\n");
  }
  // One kept, and nothing older than a week: the newest alone survives.
  const LogSettings limits{.oldFilesKept = 1, .oldFileMaxAge = std::chrono::hours(7 * 24)};
  pruneOldLogFiles(temp.path(), {"dorvane", ".log"}, Env::TimePoint(milliseconds(1797292800000)), limits);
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
  pruneOldLogFiles(temp.path(), {"dorvane", ".log"}, pass, LogSettings{});
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"dorvane-2026-11-17T00-00-00.001.log"});
}

TEST(OldLogPruner, RunsAPassPerRequestAndReadsTheClockAtThePass) {
  TempFolder temp("old_log_pruner_test");
  ASSERT_FALSE(temp.path().empty());
  FakeEnv env(1797292800000);  // 2026-12-15T00:00:00.000 UTC
  OldLogPruner pruner(env, temp.path(), {"dorvane", ".log"}, LogSettings{});
  pruner.waitUntilIdle();  // nothing asked yet: returns at once
  writeFile(temp.path() + "/dorvane-2026-12-01T08-00-00.000.log", "x\n");
  pruner.request();
  pruner.waitUntilIdle();
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"dorvane-2026-12-01T08-00-00.000.log"});

  env.set(1797292800000 + 28LL * 24 * 60 * 60 * 1000);  // four weeks on: that file is too old
  pruner.request();
  pruner.waitUntilIdle();
  EXPECT_TRUE(namesIn(temp.path()).empty());
}

}  // namespace
}  // namespace dorvane
