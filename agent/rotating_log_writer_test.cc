#include "rotating_log_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "env_fake.h"
#include "failing_allocations.h"
#include "test_helpers.h"
#include "unique_fd.h"

namespace dorvane {

// The writer's verdict on each line, which writeLine keeps to itself.
class RotatingLogWriterPeer {
 public:
  static bool write(RotatingLogWriter& writer, std::string_view line) { return writer.write(line); }
};

namespace {

// True when every byte of `line` reached the log file.
bool written(RotatingLogWriter& writer, std::string_view line) { return RotatingLogWriterPeer::write(writer, line); }

namespace fs = std::filesystem;
using namespace dorvane::testing;
using std::chrono::milliseconds;

const LogSettings kSettings;  // the built-in limits
const size_t kLimit = kSettings.sizeLimit;
constexpr int64_t kDay = 24 * 60 * 60 * 1000;

// 2026-12-15T22:46:01.123 UTC.
constexpr int64_t kRotationMoment = 1797374761123;

// A line of exactly `size` bytes, line feed included.
std::string lineOf(size_t size, char fill = 'x') {
  std::string line(size - 1, fill);
  line.push_back('\n');
  return line;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class RotatingLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // The old files in the log folder, oldest first.
  std::vector<std::string> oldFiles() {
    std::vector<std::string> names = namesIn(folder_);
    names.erase(std::remove(names.begin(), names.end(), "dorvane.log"), names.end());
    return names;
  }

  // Old files of the log with these names, each holding its own name.
  void makeOldFiles(const std::vector<std::string>& names) {
    fs::create_directories(folder_);
    for (const std::string& name : names) writeFile(folder_ / name, name + "\n");
  }

  TempFolder temp_{"rotating_log_writer_test"};
  const fs::path root_ = temp_.path();
  const fs::path folder_ = root_ / "log";
  const fs::path logPath_ = folder_ / "dorvane.log";
  FakeEnv env_{kRotationMoment};
};

TEST_F(RotatingLogWriterTest, FirstLineCreatesFoldersAndFileNothingBefore) {
  const mode_t savedUmask = ::umask(0);  // so the requested bits show as they are
  const fs::path deepLog = root_ / "a" / "b" / "log" / "dorvane.log";
  {
    RotatingLogWriter writer(env_, deepLog.string(), kSettings);
    writer.waitForPruneIdle();
    EXPECT_TRUE(namesIn(root_).empty());

    EXPECT_TRUE(written(writer, "first\n"));
    EXPECT_TRUE(written(writer, "second\n"));
    writer.waitForPruneIdle();
  }
  ::umask(savedUmask);
  for (const fs::path& folder : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "log"}) {
    EXPECT_EQ(modeOf(folder), S_IFDIR | 0744) << folder;
  }
  EXPECT_EQ(modeOf(deepLog), S_IFREG | 0644);
  EXPECT_EQ(readFile(deepLog), "first\nsecond\n");
  EXPECT_EQ(namesIn(deepLog.parent_path()), std::vector<std::string>{"dorvane.log"});
}

// Descriptors held for the first line keep the disk untouched until it
// comes, and let that line open the folder and the file when the process
// has opened everything else it may: the line is written, and only the
// log's own two descriptors stay open after it.
TEST_F(RotatingLogWriterTest, DescriptorsHeldForTheFirstLineLetItOpenWithNoneLeft) {
  const struct {
    const char* what;
    std::optional<std::string> existing;
  } cases[] = {
      {"no log yet", std::nullopt},
      {"a log of whole lines", "earlier\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing) {
      fs::create_directories(folder_);
      writeFile(logPath_, *c.existing);
    }
    const std::vector<std::string> onDisk = namesIn(root_);
    RotatingLogWriter writer(env_, logPath_.string(), kSettings);
    const size_t before = openDescriptors().size();
    writer.holdDescriptorsForFirstLine();
    EXPECT_EQ(openDescriptors().size(), before + 2);
    EXPECT_EQ(namesIn(root_), onDisk) << "the disk touched before the first line";
    {
      OutOfDescriptors exhausted;
      ASSERT_TRUE(exhausted.inForce());
      EXPECT_TRUE(written(writer, "first\n"));
    }
    EXPECT_EQ(openDescriptors().size(), before + 2) << "the folder and the file, in the held ones' place";
    writer.waitForPruneIdle();
    EXPECT_EQ(readFile(logPath_), c.existing.value_or("") + "first\n");
    fs::remove_all(folder_);
  }
}

TEST_F(RotatingLogWriterTest, FirstLineRotatesAnExistingFileItWouldFillUp) {
  struct Case {
    size_t existingSize;
    size_t lineSize;
    bool rotated;
  };
  const Case cases[] = {
      {kLimit - 100, 100, true},
      {kLimit - 100, 99, false},
      {kLimit, 1, true},
      {0, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existingSize << " + " << c.lineSize);
    fs::create_directories(folder_);
    const std::string existing = c.existingSize ? lineOf(c.existingSize, 'e') : "";
    writeFile(logPath_, existing);
    const std::string line = lineOf(c.lineSize, 'n');
    {
      RotatingLogWriter writer(env_, logPath_.string(), kSettings);
      EXPECT_TRUE(written(writer, line));
      writer.waitForPruneIdle();
    }
    const std::vector<std::string> old = oldFiles();
    if (c.rotated) {
      ASSERT_EQ(old.size(), 1u);
      EXPECT_EQ(readFile(folder_ / old[0]), existing);
      EXPECT_EQ(readFile(logPath_), line);
    } else {
      EXPECT_TRUE(old.empty());
      EXPECT_EQ(readFile(logPath_), existing + line);
    }
    fs::remove_all(folder_);
  }
}

TEST_F(RotatingLogWriterTest, LineEndingExactlyOnTheLimitIsAppendedTheNextRotates) {
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  const std::string head = lineOf(kLimit - 200, 'a');
  const std::string tail = lineOf(200, 'b');
  ASSERT_TRUE(written(writer, head));
  ASSERT_TRUE(written(writer, tail));
  EXPECT_EQ(fs::file_size(logPath_), kLimit);
  EXPECT_TRUE(oldFiles().empty());

  ASSERT_TRUE(written(writer, "c\n"));
  const std::vector<std::string> old = oldFiles();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(readFile(folder_ / old[0]), head + tail);
  EXPECT_EQ(readFile(logPath_), "c\n");
}

// A log that ends inside a line (a power cut, a short write that could not
// be cut back) gets a line feed before the writer's first line, so that
// line starts a line of its own; the fragment stays. The line feed counts
// toward the limit.
TEST_F(RotatingLogWriterTest, AFirstLineAfterATornOneStartsALineOfItsOwn) {
  const std::string nearlyFull(kLimit - 200, 'e');  // no line feed at all
  struct Case {
    const char* what;
    std::string existing;
    std::string line;
    std::string live;  // afterwards
    std::string old;   // the one old file afterwards; empty: none
  };
  const Case cases[] = {
      {"ends inside a line", "earlier\nmain, Found una", "line\n", "earlier\nmain, Found una\nline\n", ""},
      {"ends with a line feed", "earlier\n", "line\n", "earlier\nline\n", ""},
      {"empty", "", "line\n", "line\n", ""},
      {"the line feed and the line fill it", nearlyFull, lineOf(199), lineOf(199), nearlyFull},
      {"the line feed and the line fit", nearlyFull, lineOf(190), nearlyFull + "\n" + lineOf(190), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeOldFiles({});
    writeFile(logPath_, c.existing);
    {
      RotatingLogWriter writer(env_, logPath_.string(), kSettings);
      EXPECT_TRUE(written(writer, c.line));
      EXPECT_TRUE(written(writer, "next\n"));
      writer.waitForPruneIdle();
    }
    EXPECT_TRUE(readFile(logPath_) == c.live + "next\n") << readFile(logPath_).size() << " bytes";
    const std::vector<std::string> old = oldFiles();
    if (c.old.empty()) {
      EXPECT_TRUE(old.empty());
    } else {
      ASSERT_EQ(old.size(), 1u);
      EXPECT_TRUE(readFile(folder_ / old[0]) == c.old);
    }
    fs::remove_all(folder_);
  }
}

TEST_F(RotatingLogWriterTest, RefusesLinesLongerThanTheLimit) {
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  EXPECT_FALSE(written(writer, lineOf(kLimit + 1)));
  EXPECT_TRUE(namesIn(root_).empty());

  ASSERT_TRUE(written(writer, "small\n"));
  EXPECT_FALSE(written(writer, lineOf(kLimit + 1)));
  EXPECT_EQ(readFile(logPath_), "small\n");

  // A line of exactly the limit fits only into an empty file.
  const std::string full = lineOf(kLimit, 'f');
  ASSERT_TRUE(written(writer, full));
  const std::vector<std::string> old = oldFiles();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(readFile(folder_ / old[0]), "small\n");
  EXPECT_EQ(readFile(logPath_), full);
}

TEST_F(RotatingLogWriterTest, NewFileKeepsThePermissionBitsOfTheOneItReplaces) {
  fs::create_directories(folder_);
  writeFile(logPath_, lineOf(kLimit - 10));
  ::chmod(logPath_.c_str(), 0600);

  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  ASSERT_TRUE(written(writer, lineOf(20)));  // rotates at the first line
  EXPECT_EQ(modeOf(logPath_), S_IFREG | 0600);

  ::chmod(logPath_.c_str(), 0640);
  ASSERT_TRUE(written(writer, lineOf(kLimit)));  // rotates while running
  EXPECT_EQ(modeOf(logPath_), S_IFREG | 0640);
  EXPECT_EQ(oldFiles().size(), 2u);
}

TEST_F(RotatingLogWriterTest, OldFileIsNamedByTheUtcTimeOfTheRotation) {
  {
    ScopedTimeZone zone("XST-05:30");  // UTC+5:30, to show local time plays no part
    RotatingLogWriter writer(env_, logPath_.string(), kSettings);
    ASSERT_TRUE(written(writer, "a\n"));
    env_.set(kRotationMoment);
    ASSERT_TRUE(written(writer, lineOf(kLimit)));
    writer.waitForPruneIdle();
  }
  EXPECT_EQ(oldFiles(), std::vector<std::string>{"dorvane-2026-12-15T22-46-01.123.log"});
}

TEST_F(RotatingLogWriterTest, RotationsWithinOneMillisecondKeepEveryOldFile) {
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  for (char fill : {'a', 'b', 'c'}) ASSERT_TRUE(written(writer, lineOf(kLimit, fill)));
  writer.waitForPruneIdle();
  const std::vector<std::string> expected = {"dorvane-2026-12-15T22-46-01.123.log",
                                             "dorvane-2026-12-15T22-46-01.124.log"};
  ASSERT_EQ(oldFiles(), expected);
  EXPECT_EQ(readFile(folder_ / expected[0]), lineOf(kLimit, 'a'));
  EXPECT_EQ(readFile(folder_ / expected[1]), lineOf(kLimit, 'b'));
}

TEST_F(RotatingLogWriterTest, LosesLinesWhileTheFolderCannotBeMadeThenRecovers) {
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  writeFile(folder_, "in the way");  // a plain file where the folder belongs
  EXPECT_FALSE(written(writer, "lost\n"));
  EXPECT_FALSE(written(writer, "lost too\n"));
  fs::remove(folder_);
  ASSERT_TRUE(written(writer, "kept\n"));
  EXPECT_EQ(readFile(logPath_), "kept\n");

  // The same at a rotation: the writer stays closed until the way is clear.
  fs::remove_all(folder_);
  writeFile(folder_, "in the way");
  EXPECT_FALSE(written(writer, lineOf(kLimit)));
  EXPECT_FALSE(written(writer, "lost\n"));
  fs::remove(folder_);
  ASSERT_TRUE(written(writer, "back\n"));
  EXPECT_EQ(readFile(logPath_), "back\n");
  EXPECT_TRUE(oldFiles().empty());
}

TEST_F(RotatingLogWriterTest, ReplacesAnExistingLogItCannotOpenForAppending) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    mode_t type;
  };
  const Case cases[] = {
      {"dangling symbolic link",
       [](const fs::path& p) { fs::create_symlink("/nonexistent/target.log", p); }, S_IFLNK},
      {"pipe without a reader", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, S_IFIFO},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(folder_);
    c.make(logPath_);
    {
      RotatingLogWriter writer(env_, logPath_.string(), kSettings);
      EXPECT_TRUE(written(writer, "line\n"));
      writer.waitForPruneIdle();
    }
    EXPECT_EQ(modeOf(logPath_), S_IFREG | (0644 & ~currentUmask()));
    EXPECT_EQ(readFile(logPath_), "line\n");
    const std::vector<std::string> old = oldFiles();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(modeOf(folder_ / old[0]) & S_IFMT, c.type);
    fs::remove_all(folder_);
  }
}

TEST_F(RotatingLogWriterTest, NextLineFindsTheLogFileAgainAfterItWasTakenAway) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& log, const fs::path& aside);
    std::string expected;      // in the log file after the next line
    std::string expectedAside;  // in `aside` afterwards; empty: not looked at
    size_t oldFiles;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& log, const fs::path&) { fs::remove(log); }, "after\n", "", 0},
      {"moved away", [](const fs::path& log, const fs::path& aside) { fs::rename(log, aside); }, "after\n",
       "before\n", 0},
      {"replaced by another file",
       [](const fs::path& log, const fs::path&) {
         fs::remove(log);
         writeFile(log, "other\n");
       },
       "other\nafter\n", "", 0},
      {"replaced by a folder",
       [](const fs::path& log, const fs::path&) {
         fs::remove(log);
         fs::create_directory(log);
       },
       "after\n", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path aside = root_ / "aside.log";
    {
      env_.set(kRotationMoment);
      RotatingLogWriter writer(env_, logPath_.string(), kSettings);
      ASSERT_TRUE(written(writer, "before\n"));
      c.change(logPath_, aside);
      // The next line a check interval later finds the file gone.
      env_.set(kRotationMoment + 1000);
      EXPECT_TRUE(written(writer, "after\n"));
      writer.waitForPruneIdle();
    }
    EXPECT_EQ(modeOf(logPath_) & S_IFMT, S_IFREG);
    EXPECT_EQ(readFile(logPath_), c.expected);
    if (!c.expectedAside.empty()) {
      EXPECT_EQ(readFile(aside), c.expectedAside);
    }
    EXPECT_EQ(oldFiles().size(), c.oldFiles);
    fs::remove_all(folder_);
    fs::remove(aside);
  }
}

// The identity check is made at most once a second by the clock; a clock
// that went back (a time server's step, an admin's correction) checks at
// once, or a log deleted or moved meanwhile would go unnoticed, its lines
// written where nobody looks, until the clock caught up again.
TEST_F(RotatingLogWriterTest, AClockThatWentBackStillFindsTheLogFileTakenAway) {
  constexpr int64_t kHour = 60 * 60 * 1000;
  struct Case {
    const char* what;
    void (*change)(const fs::path& log, const fs::path& aside);
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& log, const fs::path&) { fs::remove(log); }},
      {"moved away", [](const fs::path& log, const fs::path& aside) { fs::rename(log, aside); }},
  };
  const fs::path aside = root_ / "aside.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set(kRotationMoment);
    {
      RotatingLogWriter writer(env_, logPath_.string(), kSettings);
      ASSERT_TRUE(written(writer, "before\n"));
      ASSERT_TRUE(written(writer, "checked\n"));  // the first identity check, at this moment
      c.change(logPath_, aside);
      env_.set(kRotationMoment - kHour);
      EXPECT_TRUE(written(writer, "after\n"));
      writer.waitForPruneIdle();
    }
    EXPECT_EQ(readFile(logPath_), "after\n");
    fs::remove_all(folder_);
    fs::remove(aside);
  }
}

// Writes `line` while a file size limit of `limit` bytes holds, which makes
// a write stop short there, as a full disk does; true when all of it was
// written.
bool writtenUnderAFileSizeLimit(RotatingLogWriter& writer, std::string_view line, rlim_t limit) {
  struct rlimit saved;
  if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return true;
  struct rlimit small = saved;
  small.rlim_cur = limit;
  void (*savedHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return true;
  const bool whole = written(writer, line);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedHandler);
  return whole;
}

TEST_F(RotatingLogWriterTest, ShortWriteLeavesOnlyWholeLines) {
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  const std::string first = lineOf(1000, 'a');
  ASSERT_TRUE(written(writer, first));

  EXPECT_FALSE(writtenUnderAFileSizeLimit(writer, lineOf(1000, 'b'), 1500));
  EXPECT_EQ(readFile(logPath_), first);
  // The size count still matches the file: this line ends exactly on the limit.
  ASSERT_TRUE(written(writer, lineOf(kLimit - 1000, 'c')));
  EXPECT_EQ(fs::file_size(logPath_), kLimit);
  EXPECT_TRUE(oldFiles().empty());
}

TEST_F(RotatingLogWriterTest, WorksAsTheLoggersDestination) {
  auto writer = std::make_shared<RotatingLogWriter>(env_, logPath_.string(), kSettings);
  Logger logger(env_, writer);
  logger.log("main, Found uname = alice");
  EXPECT_EQ(readFile(logPath_), formatLogLine(env_.now(), "main, Found uname = alice"));
}

TEST_F(RotatingLogWriterTest, PrunesAtTheFirstLineAndAfterEachRotation) {
  makeOldFiles({"dorvane-2026-12-10T08-00-00.000.log", "dorvane-2026-12-11T08-00-00.000.log",
                "dorvane-2026-12-12T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
                "dorvane-2026-12-14T08-00-00.000.log"});
  writeFile(logPath_, "earlier\n");
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  ASSERT_TRUE(written(writer, "first\n"));
  writer.waitForPruneIdle();
  EXPECT_EQ(oldFiles(), (std::vector<std::string>{"dorvane-2026-12-12T08-00-00.000.log",
                                                  "dorvane-2026-12-13T08-00-00.000.log",
                                                  "dorvane-2026-12-14T08-00-00.000.log"}));
  EXPECT_EQ(readFile(logPath_), "earlier\nfirst\n");

  ASSERT_TRUE(written(writer, lineOf(kLimit)));
  writer.waitForPruneIdle();
  EXPECT_EQ(oldFiles(), (std::vector<std::string>{"dorvane-2026-12-13T08-00-00.000.log",
                                                  "dorvane-2026-12-14T08-00-00.000.log",
                                                  "dorvane-2026-12-15T22-46-01.123.log"}));

  // Five weeks on, the next rotation leaves only itself.
  env_.set(kRotationMoment + 35 * kDay);
  ASSERT_TRUE(written(writer, lineOf(kLimit)));
  writer.waitForPruneIdle();
  EXPECT_EQ(oldFiles(), std::vector<std::string>{"dorvane-2027-01-19T22-46-01.123.log"});
}

// Every start over after the live file vanished is a start of the writer,
// and prunes what arrived meanwhile.
TEST_F(RotatingLogWriterTest, StartingOverAfterTheFileVanishedPrunesAgain) {
  struct Case {
    const char* what;
    int64_t nextLineAfter;  // milliseconds after the first line
    size_t nextLineSize;
  };
  const Case cases[] = {
      {"found gone at the identity check", 1000, 10},
      {"gone when the next line rotates", 0, kLimit},
  };
  const std::vector<std::string> tooMany = {
      "dorvane-2026-12-10T08-00-00.000.log", "dorvane-2026-12-11T08-00-00.000.log",
      "dorvane-2026-12-12T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
      "dorvane-2026-12-14T08-00-00.000.log"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set(kRotationMoment);
    RotatingLogWriter writer(env_, logPath_.string(), kSettings);
    ASSERT_TRUE(written(writer, "first\n"));
    writer.waitForPruneIdle();
    makeOldFiles(tooMany);  // arrive after the first line's pass
    fs::remove(logPath_);
    env_.set(kRotationMoment + c.nextLineAfter);
    ASSERT_TRUE(written(writer, lineOf(c.nextLineSize)));
    writer.waitForPruneIdle();
    EXPECT_EQ(oldFiles(), std::vector<std::string>(tooMany.end() - 3, tooMany.end()));
    EXPECT_EQ(fs::file_size(logPath_), c.nextLineSize);
    fs::remove_all(folder_);
  }
}

// --- A clock once set ahead ------------------------------------------------

// Rotations made while the clock was a year ahead leave files stamped in
// the future. Once the clock is put right, what the writer rotates from
// then on is kept, and the future-stamped files give way to it one by one.
TEST_F(RotatingLogWriterTest, AClockOnceSetAheadDoesNotPushOutWhatIsWrittenSince) {
  constexpr int64_t kHour = 60 * 60 * 1000;
  const int64_t yearAhead = kRotationMoment + 365 * kDay;
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  env_.set(yearAhead);
  ASSERT_TRUE(written(writer, lineOf(kLimit, 'a')));
  for (int hour = 1; hour <= 3; ++hour) {  // three rotations, stamped a year ahead
    env_.set(yearAhead + hour * kHour);
    ASSERT_TRUE(written(writer, lineOf(kLimit, static_cast<char>('a' + hour))));
  }
  writer.waitForPruneIdle();
  const std::vector<std::string> ahead = {"dorvane-2027-12-15T23-46-01.123.log",
                                          "dorvane-2027-12-16T00-46-01.123.log",
                                          "dorvane-2027-12-16T01-46-01.123.log"};
  ASSERT_EQ(oldFiles(), ahead);

  // The clock is put right; the next rotations are stamped in the past of
  // the files ahead, and kept.
  env_.set(kRotationMoment);
  ASSERT_TRUE(written(writer, lineOf(kLimit, 'e')));
  writer.waitForPruneIdle();
  EXPECT_EQ(oldFiles(), (std::vector<std::string>{"dorvane-2026-12-15T22-46-01.123.log", ahead[1], ahead[2]}));
  env_.set(kRotationMoment + kHour);
  ASSERT_TRUE(written(writer, lineOf(kLimit, 'f')));
  writer.waitForPruneIdle();
  EXPECT_EQ(oldFiles(), (std::vector<std::string>{"dorvane-2026-12-15T22-46-01.123.log",
                                                  "dorvane-2026-12-15T23-46-01.123.log", ahead[2]}));
  env_.set(kRotationMoment + 2 * kHour);
  ASSERT_TRUE(written(writer, lineOf(kLimit, 'g')));
  writer.waitForPruneIdle();
  const std::vector<std::string> since = {"dorvane-2026-12-15T22-46-01.123.log",
                                          "dorvane-2026-12-15T23-46-01.123.log",
                                          "dorvane-2026-12-16T00-46-01.123.log"};
  ASSERT_EQ(oldFiles(), since);
  EXPECT_EQ(readFile(folder_ / since[0]), lineOf(kLimit, 'd'));  // the last line written while ahead
  EXPECT_EQ(readFile(folder_ / since[1]), lineOf(kLimit, 'e'));
  EXPECT_EQ(readFile(folder_ / since[2]), lineOf(kLimit, 'f'));
  EXPECT_EQ(readFile(logPath_), lineOf(kLimit, 'g'));
}

// --- Passing failures ------------------------------------------------------

// While it lives this process can make no new descriptor: every number below
// `limit` is taken (by the null device) and the soft limit lowered to
// `limit`. Descriptors already open at or above it stay usable, and one
// closed there cannot be had again. Made in two steps: take the numbers
// below `limit` first (so that what opens next gets numbers above it),
// then lower the limit.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int limit) : limit_(limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd || fd.get() >= limit_) break;
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorsTaken() { lift(); }
  bool lowerTheLimit() {
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit_);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void lift() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    held_.clear();
  }

 private:
  const int limit_;
  struct rlimit saved_ {};
  std::vector<UniqueFd> held_;
};

// An open of a usable log file that fails for a passing reason (here out of
// descriptors, EMFILE) loses the line and renames nothing: the next line
// tries again and finds the same file.
TEST_F(RotatingLogWriterTest, AnOpenThatFailsForAPassingReasonRenamesNothing) {
  const std::vector<std::string> kept = {"dorvane-2026-12-12T08-00-00.000.log",
                                         "dorvane-2026-12-13T08-00-00.000.log",
                                         "dorvane-2026-12-14T08-00-00.000.log"};
  makeOldFiles(kept);
  DescriptorsTaken taken(64);
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  ASSERT_TRUE(written(writer, "first\n"));  // the folder and the file get numbers from 64 up
  writer.waitForPruneIdle();
  // Another writer's file takes the name (as after its rotation): the next
  // line, a check interval later, starts over and must open it.
  fs::remove(logPath_);
  writeFile(logPath_, "other\n");
  std::vector<std::string> before = namesIn(folder_);
  ASSERT_TRUE(taken.lowerTheLimit());
  for (int line = 1; line <= 3; ++line) {
    env_.set(kRotationMoment + line * 1000);
    EXPECT_FALSE(written(writer, "lost\n")) << line;
  }
  // The same at a writer's very first line: nothing is made.
  RotatingLogWriter fresh(env_, (root_ / "fresh" / "log" / "dorvane.log").string(), kSettings);
  EXPECT_FALSE(written(fresh, "lost\n"));
  writer.waitForPruneIdle();
  fresh.waitForPruneIdle();

  taken.lift();  // the test itself needs descriptors to look
  EXPECT_EQ(namesIn(folder_), before) << "renamed or made a file for a passing failure";
  EXPECT_EQ(readFile(logPath_), "other\n");
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
  env_.set(kRotationMoment + 10 * 1000);
  ASSERT_TRUE(written(writer, "after\n"));
  writer.waitForPruneIdle();
  EXPECT_EQ(readFile(logPath_), "other\nafter\n");
  EXPECT_EQ(namesIn(folder_), before);
  ASSERT_TRUE(written(fresh, "first\n"));
  EXPECT_EQ(readFile(root_ / "fresh" / "log" / "dorvane.log"), "first\n");
}

TEST(RotatingLogWriter, OnlyAFailureThatIsTheFilesOwnRenamesItAway) {
  for (int error : {EACCES, EPERM, ELOOP, EISDIR, ENXIO, ENODEV, EOPNOTSUPP, ETXTBSY, EOVERFLOW, EFBIG}) {
    EXPECT_TRUE(RotatingLogWriter::openFailureIsTheFiles(error)) << ::strerror(error);
  }
  for (int error : {EMFILE, ENFILE, ENOMEM, EINTR, EAGAIN, EWOULDBLOCK, EIO, EROFS, ENOSPC, EDQUOT, ESTALE,
                    ENOBUFS, ETIMEDOUT, ENOENT, 0}) {
    EXPECT_FALSE(RotatingLogWriter::openFailureIsTheFiles(error)) << ::strerror(error);
  }
}

// --- A link at the folder's name -------------------------------------------
// The base folder holds `log`. Whoever can write the base folder can put a
// link there; the writer follows it only where nobody but its own user (or
// root) could have: link and base folder theirs, base folder writable by
// its owner alone. The same holds for every link met on the way and every
// folder a name is looked up in. Anything else is a folder that cannot be
// made.

constexpr uid_t kOtherUser = 12345;

TEST_F(RotatingLogWriterTest, ALinkAtTheFolderIsFollowedOnlyWhereNobodyElseCouldHaveMadeIt) {
  const uid_t self = ::geteuid();
  // `log` leads to `elsewhere` beside the base folder: straight, or through
  // the folder `shared`, in which a second link leads on.
  struct Case {
    const char* what;
    mode_t baseMode;
    uid_t baseOwner;
    uid_t linkOwner;
    mode_t sharedMode;  // 0: no `shared`, `log` leads straight on
    uid_t sharedLinkOwner;
    bool absolute;  // the links name their targets from the root, through this system's temporary folder
    bool followed;
  };
  const Case cases[] = {
      {"base folder ours, writable by us alone", 0755, self, self, 0, self, false, true},
      {"base folder writable by its group", 0775, self, self, 0, self, false, false},
      {"base folder writable by anyone", 0757, self, self, 0, self, false, false},
      {"base folder writable by anyone, sticky as /tmp", 01777, self, self, 0, self, false, false},
      {"base folder another user's", 0755, kOtherUser, self, 0, self, false, false},
      {"link another user's", 0755, self, kOtherUser, 0, self, false, false},
      {"a chain through folders only we can write", 0755, self, self, 0755, self, false, true},
      {"through a folder writable by anyone, to another user's link", 0755, self, self, 0777, kOtherUser, false,
       false},
      {"through a sticky folder writable by anyone, to another user's link", 0755, self, self, 01777, kOtherUser,
       false, false},
      {"through a sticky folder writable by anyone, to our own link", 0755, self, self, 01777, self, false, false},
      {"through a folder writable by its group", 0755, self, self, 0775, self, false, false},
      {"through a folder only we can write, to another user's link", 0755, self, self, 0755, kOtherUser, false,
       false},
      {"from the root, through the temporary folder", 0755, self, self, 0755, self, true, false},
  };
  const fs::path base = root_ / "base";
  const fs::path shared = root_ / "shared";
  const fs::path elsewhere = root_ / "elsewhere";
  const std::vector<std::string> theirs = {
      "dorvane-2026-12-10T08-00-00.000.log", "dorvane-2026-12-11T08-00-00.000.log",
      "dorvane-2026-12-12T08-00-00.000.log", "dorvane-2026-12-13T08-00-00.000.log",
      "dorvane-2026-12-14T08-00-00.000.log", "notes.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.baseOwner != self || c.linkOwner != self || c.sharedLinkOwner != self) && self != 0) {
      std::printf("[ skipped  ] %s: needs root to give a file away\n", c.what);
      continue;
    }
    struct stat temporary {};
    if (c.absolute && (::stat(root_.parent_path().c_str(), &temporary) != 0 || (temporary.st_mode & S_IWOTH) == 0)) {
      std::printf("[ skipped  ] %s: %s is not writable by anyone here\n", c.what, root_.parent_path().c_str());
      continue;
    }
    fs::create_directories(elsewhere);
    for (const std::string& name : theirs) writeFile(elsewhere / name, name + "\n");
    fs::create_directories(base);
    const fs::path from = c.absolute ? root_ : fs::path("..");
    if (c.sharedMode != 0) {
      fs::create_directories(shared);
      fs::create_directory_symlink(from / "elsewhere", shared / "dorvane-log");
      ASSERT_EQ(::lchown((shared / "dorvane-log").c_str(), c.sharedLinkOwner, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::chmod(shared.c_str(), c.sharedMode), 0);
      fs::create_directory_symlink(from / "shared" / "dorvane-log", base / "log");
    } else {
      fs::create_directory_symlink(from / "elsewhere", base / "log");
    }
    ASSERT_EQ(::lchown((base / "log").c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown(base.c_str(), c.baseOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(base.c_str(), c.baseMode), 0);
    const fs::path log = base / "log" / "dorvane.log";
    {
      RotatingLogWriter writer(env_, log.string(), kSettings);
      EXPECT_EQ(written(writer, "line\n"), c.followed);
      EXPECT_EQ(written(writer, lineOf(kLimit)), c.followed);  // and a rotation
      writer.waitForPruneIdle();
    }
    EXPECT_EQ(modeOf(base / "log") & S_IFMT, S_IFLNK);
    EXPECT_EQ(namesIn(base), std::vector<std::string>{"log"});
    if (c.followed) {
      // Written, rotated and pruned there, as the admin meant.
      EXPECT_EQ(readFile(elsewhere / "dorvane.log"), lineOf(kLimit));
      const std::vector<std::string> names = namesIn(elsewhere);
      EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);  // three old, the live file, notes.txt
      EXPECT_EQ(readFile(elsewhere / names[2]), "line\n");
    } else {
      EXPECT_EQ(namesIn(elsewhere), theirs) << "made or deleted a file through the link";
      for (const std::string& name : theirs) EXPECT_EQ(readFile(elsewhere / name), name + "\n");
    }
    ::chmod(base.c_str(), 0755);
    fs::remove_all(base);
    fs::remove_all(shared);
    fs::remove_all(elsewhere);
  }
}

// Links that lead round in a circle, or on for longer than any admin's
// chain, are given up on after a bounded number, like a path the system
// resolves; up to that many are followed.
TEST_F(RotatingLogWriterTest, LinksAtTheFolderAreFollowedABoundedNumberOfTimes) {
  const fs::path base = root_ / "base";
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* what;
    int links;  // in a row, the last leading to `elsewhere`; 0: two leading to each other
    bool followed;
  };
  const Case cases[] = {
      {"two links leading to each other", 0, false},
      {"forty links in a row", 40, true},
      {"forty-one links in a row", 41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(base);
    fs::create_directories(elsewhere);
    if (c.links == 0) {
      fs::create_directory_symlink("there", base / "log");
      fs::create_directory_symlink("back", base / "there");
      fs::create_directory_symlink("there", base / "back");
    } else {
      fs::create_directory_symlink("link1", base / "log");
      for (int i = 1; i < c.links - 1; ++i) {
        fs::create_directory_symlink("link" + std::to_string(i + 1), base / ("link" + std::to_string(i)));
      }
      fs::create_directory_symlink("../elsewhere", base / ("link" + std::to_string(c.links - 1)));
    }
    {
      RotatingLogWriter writer(env_, (base / "log" / "dorvane.log").string(), kSettings);
      EXPECT_EQ(written(writer, "line\n"), c.followed);
      writer.waitForPruneIdle();
    }
    EXPECT_EQ(namesIn(elsewhere), c.followed ? std::vector<std::string>{"dorvane.log"} : std::vector<std::string>{});
    fs::remove_all(base);
    fs::remove_all(elsewhere);
  }
}

// A link swapped in at the folder's name while the writer runs changes
// nothing: the writer keeps to the folder it opened until it notices, and
// then judges the link like any other at a start.
TEST_F(RotatingLogWriterTest, ALinkSwappedInAtTheFolderLeadsTheWriterNowhere) {
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path moved = root_ / "moved";
  const std::vector<std::string> theirs = {"dorvane-2026-12-10T08-00-00.000.log",
                                           "dorvane-2026-12-11T08-00-00.000.log",
                                           "dorvane-2026-12-12T08-00-00.000.log",
                                           "dorvane-2026-12-13T08-00-00.000.log", "dorvane.log"};
  fs::create_directories(elsewhere);
  for (const std::string& name : theirs) writeFile(elsewhere / name, name + "\n");
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);  // anyone could have put the link there
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  ASSERT_TRUE(written(writer, "before\n"));
  ASSERT_TRUE(written(writer, "checked\n"));  // the first identity check; the next is a second away
  writer.waitForPruneIdle();
  fs::rename(folder_, moved);
  fs::create_directory_symlink(elsewhere, folder_);

  EXPECT_TRUE(written(writer, "after\n"));  // to the open file, in the folder it was opened in
  EXPECT_FALSE(written(writer, lineOf(kLimit)));  // a rotation looks, finds the link, and stops there
  env_.set(kRotationMoment + 1000);
  EXPECT_FALSE(written(writer, "lost\n"));
  writer.waitForPruneIdle();
  EXPECT_EQ(namesIn(elsewhere), theirs);
  for (const std::string& name : theirs) EXPECT_EQ(readFile(elsewhere / name), name + "\n");
  EXPECT_EQ(namesIn(moved), std::vector<std::string>{"dorvane.log"});
  EXPECT_EQ(readFile(moved / "dorvane.log"), "before\nchecked\nafter\n");

  // Once the link is gone, the next line makes the folder afresh.
  fs::remove(folder_);
  env_.set(kRotationMoment + 2000);
  ASSERT_TRUE(written(writer, "back\n"));
  EXPECT_EQ(readFile(logPath_), "back\n");
  ::chmod(root_.c_str(), 0700);
}

// --- Links ---------------------------------------------------------------
// Whoever can write in the log folder can put a link at the log file's name.
// The writer runs as root: it must never write through one.

TEST_F(RotatingLogWriterTest, NeverWritesThroughALinkAtTheLogFilesName) {
  struct Case {
    const char* what;
    bool atStart;  // else swapped in after the first line
    void (*make)(const fs::path& log, const fs::path& target);
  };
  const Case cases[] = {
      {"symbolic link at start", true, [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); }},
      {"hard link at start", true, [](const fs::path& log, const fs::path& target) { fs::create_hard_link(target, log); }},
      {"symbolic link swapped in", false,
       [](const fs::path& log, const fs::path& target) {
         fs::remove(log);
         fs::create_symlink(target, log);
       }},
      {"hard link swapped in", false,
       [](const fs::path& log, const fs::path& target) {
         fs::remove(log);
         fs::create_hard_link(target, log);
       }},
  };
  const fs::path target = root_ / "elsewhere.txt";
  const std::string targetText = "not the agent's\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(target, targetText);
    ::chmod(target.c_str(), 0666);
    fs::create_directories(folder_);
    env_.set(kRotationMoment);
    {
      RotatingLogWriter writer(env_, logPath_.string(), kSettings);
      if (c.atStart) {
        c.make(logPath_, target);
      } else {
        ASSERT_TRUE(written(writer, "before\n"));
        c.make(logPath_, target);
        env_.set(kRotationMoment + 1000);  // the next identity check is due
      }
      EXPECT_TRUE(written(writer, "line\n"));
      EXPECT_TRUE(written(writer, lineOf(kLimit)));  // and a rotation on top
      writer.waitForPruneIdle();
    }
    EXPECT_EQ(readFile(target), targetText);
    EXPECT_EQ(modeOf(target), S_IFREG | 0666);
    EXPECT_EQ(modeOf(logPath_), S_IFREG | (0644 & ~currentUmask()));
    struct stat status {};
    ASSERT_EQ(::lstat(logPath_.c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u);
    // The link was renamed away as an old file, itself and not its target.
    struct stat targetStatus {};
    ASSERT_EQ(::stat(target.c_str(), &targetStatus), 0);
    bool linkKept = false;
    for (const std::string& old : oldFiles()) {
      struct stat oldStatus {};
      ASSERT_EQ(::lstat((folder_ / old).c_str(), &oldStatus), 0);
      linkKept = linkKept || S_ISLNK(oldStatus.st_mode) || oldStatus.st_ino == targetStatus.st_ino;
    }
    EXPECT_TRUE(linkKept);
    fs::remove_all(folder_);
    fs::remove(target);
  }
}

// Whether a writer has opened the FIFO `reader` reads and closed it again:
// Linux's poll reports a hang-up to a FIFO's reader once a writer came and
// went, and never before any writer came.
bool aWriterCameAndWent(int reader) {
  pollfd watched = {reader, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLHUP) != 0;
}

TEST_F(RotatingLogWriterTest, APipeAtTheNameIsNeverOpened) {
  // With a reader on it, an open would succeed; the writer must not write
  // into it, nor wait on it, nor open it at all.
  fs::create_directories(folder_);
  // First, whether this system's FIFOs show that a writer came and went.
  const fs::path control = root_ / "control.fifo";
  ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
  UniqueFd controlReader(::open(control.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(controlReader.valid());
  const bool quietBefore = !aWriterCameAndWent(controlReader.get());
  UniqueFd(::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();
  const bool opensShow = quietBefore && aWriterCameAndWent(controlReader.get());

  ASSERT_EQ(::mkfifo(logPath_.c_str(), 0600), 0);
  UniqueFd reader(::open(logPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  {
    RotatingLogWriter writer(env_, logPath_.string(), kSettings);
    EXPECT_TRUE(written(writer, "line\n"));
    writer.waitForPruneIdle();
  }
  char buffer[16];
  EXPECT_LE(::read(reader.get(), buffer, sizeof buffer), 0) << "the line went into the pipe";
  EXPECT_EQ(readFile(logPath_), "line\n");
  if (!opensShow) {
    GTEST_SKIP() << "this system's FIFOs do not show a reader that a writer came and went: only checked that "
                    "nothing was written into the pipe, not that it was never opened";
  }
  EXPECT_FALSE(aWriterCameAndWent(reader.get())) << "the writer opened the pipe";
}

// --- Locks ---------------------------------------------------------------

TEST_F(RotatingLogWriterTest, ALockHeldForGoodCostsOneWaitInAll) {
  using Clock = std::chrono::steady_clock;
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  ASSERT_TRUE(written(writer, "first\n"));
  // Another open of the file stands for another process: flock locks
  // belong to the open file, not to the process.
  const int holder = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto took = [&](const std::string& line) {
    const auto start = Clock::now();
    EXPECT_TRUE(written(writer, line));
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  };
  EXPECT_GE(took("waits once\n"), milliseconds(500));
  for (int i = 0; i < 5; ++i) EXPECT_LT(took("goes out at once\n"), milliseconds(100)) << i;

  // Had again once, the lock is waited for again when next held elsewhere.
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  EXPECT_LT(took("locked again\n"), milliseconds(100));
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_GE(took("waits once more\n"), milliseconds(500));
  ::close(holder);
  std::string expected = "first\nwaits once\n";
  for (int i = 0; i < 5; ++i) expected += "goes out at once\n";
  EXPECT_EQ(readFile(logPath_), expected + "locked again\nwaits once more\n");
}

// A rotation that runs out of memory (its old file's name cannot be made)
// lets the file's lock go with the line, so other writers do not wait on
// it; the next line rotates.
TEST_F(RotatingLogWriterTest, ARotationThatRunsOutOfMemoryLetsTheLockGo) {
  if (!FailingAllocations::available()) GTEST_SKIP() << "skipped: allocations cannot be made to fail in this build";
  RotatingLogWriter writer(env_, logPath_.string(), kSettings);
  ASSERT_TRUE(written(writer, "first\n"));
  const std::string full = lineOf(kLimit);
  {
    FailingAllocations noMemory(FailingAllocations::Where::kThisThread);
    EXPECT_THROW(written(writer, full), std::bad_alloc);
  }
  EXPECT_EQ(readFile(logPath_), "first\n");  // the rotation went no further than the old file's name
  const UniqueFd other(::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock stayed held: " << ::strerror(errno);
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  ASSERT_TRUE(written(writer, lineOf(kLimit)));
  writer.waitForPruneIdle();
  ASSERT_EQ(oldFiles().size(), 1u);
  EXPECT_EQ(readFile(folder_ / oldFiles()[0]), "first\n");
  EXPECT_EQ(readFile(logPath_), lineOf(kLimit));
}

// A short write cut back by size could cut another writer's line, when the
// line went out without the lock: such a line is left as the write left
// it. (Under the lock it is cut back: ShortWriteLeavesOnlyWholeLines.)
TEST_F(RotatingLogWriterTest, AShortWriteThatWentOutUnlockedIsNotCutBack) {
  LogSettings settings = kSettings;
  settings.lockWait = milliseconds(20);
  RotatingLogWriter writer(env_, logPath_.string(), settings);
  const std::string first = lineOf(1000, 'a');
  ASSERT_TRUE(written(writer, first));
  const UniqueFd holder(::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  EXPECT_FALSE(writtenUnderAFileSizeLimit(writer, lineOf(1000, 'b'), 1500));
  EXPECT_EQ(readFile(logPath_), first + std::string(500, 'b'));

  // The next line ends the torn one first, under the lock, and starts a
  // line of its own.
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  ASSERT_TRUE(written(writer, "next\n"));
  EXPECT_EQ(readFile(logPath_), first + std::string(500, 'b') + "\nnext\n");
  ASSERT_TRUE(written(writer, "after\n"));
  EXPECT_EQ(readFile(logPath_), first + std::string(500, 'b') + "\nnext\nafter\n");
}

// Two writers of one file: the other's line torn by a short write that went
// out unlocked (it could not be cut back) is ended before this writer's
// next line, which finds the file no longer where its last line ended; the
// other's whole line needs no line feed.
TEST_F(RotatingLogWriterTest, AnotherWritersTornLineIsEndedBeforeTheNextLine) {
  LogSettings settings = kSettings;
  settings.lockWait = milliseconds(20);
  const struct {
    bool torn;
    std::string expected;
  } cases[] = {
      {true, "first\n" + std::string(500, 'o') + "\nnext\nafter\n"},
      {false, "first\n" + lineOf(1000, 'o') + "next\nafter\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    RotatingLogWriter writer(env_, logPath_.string(), settings);
    RotatingLogWriter other(env_, logPath_.string(), settings);
    ASSERT_TRUE(written(writer, "first\n"));
    if (c.torn) {
      const UniqueFd holder(::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(holder);
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
      EXPECT_FALSE(writtenUnderAFileSizeLimit(other, lineOf(1000, 'o'), 506));
    } else {
      ASSERT_TRUE(written(other, lineOf(1000, 'o')));
    }
    ASSERT_TRUE(written(writer, "next\n"));
    ASSERT_TRUE(written(writer, "after\n"));
    EXPECT_EQ(readFile(logPath_), c.expected) << (c.torn ? "torn" : "whole");
    writer.waitForPruneIdle();
    other.waitForPruneIdle();
  }
}

// Whether a log ends inside a line is looked at under the lock, like the
// size: another writer that holds the lock when the first line comes may
// end its line meanwhile, and then no line feed is added.
TEST_F(RotatingLogWriterTest, ATornLineIsLookedAtUnderTheLock) {
  if (!hasProc() || thisThreadId() < 0) GTEST_SKIP() << kNeedsProc;
  LogSettings settings = kSettings;
  settings.lockWait = std::chrono::seconds(30);  // far more than the test needs to act
  makeOldFiles({});
  writeFile(logPath_, "other, half a li");
  UniqueFd other(::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  RotatingLogWriter writer(env_, logPath_.string(), settings);
  std::atomic<long> lineThread{-1};
  bool lineWritten = false;
  std::thread writing([&] {
    lineThread = thisThreadId();
    lineWritten = written(writer, "line\n");
  });
  const bool waited = eventually([&] { return lineThread >= 0 && sleepsInNanosleep(::getpid(), lineThread); },
                                 std::chrono::seconds(10));
  EXPECT_EQ(::write(other.get(), "ne\n", 3), 3);
  ::flock(other.get(), LOCK_UN);
  writing.join();
  writer.waitForPruneIdle();
  ASSERT_TRUE(waited) << "the line never waited for the lock";
  EXPECT_TRUE(lineWritten);
  EXPECT_EQ(readFile(logPath_), "other, half a line\nline\n");
}

// A log file this user may write but not read (mode 0200) is appended to
// as before; whether it ends inside a line cannot be looked at, and no line
// feed is added.
TEST_F(RotatingLogWriterTest, AFileThatCannotBeReadIsStillAppendedTo) {
  const uid_t user = ::geteuid() == 0 ? kOtherUser : ::geteuid();
  makeOldFiles({});
  writeFile(logPath_, "earlier\n");
  for (const fs::path& path : {root_, folder_, logPath_}) {
    ASSERT_EQ(::chown(path.c_str(), user, static_cast<gid_t>(-1)), 0);
  }
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(logPath_.c_str(), 0200), 0);
  // In a child of its own when it takes another user, so this process
  // stays root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() != user && ::setuid(user) != 0) ::_exit(2);
    if (::access(logPath_.c_str(), R_OK) == 0) ::_exit(3);
    RotatingLogWriter writer(env_, logPath_.string(), kSettings);
    const bool whole = written(writer, "line\n");
    writer.waitForPruneIdle();
    ::_exit(whole ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not take another user";
  ASSERT_NE(WEXITSTATUS(status), 3) << "the file can be read all the same";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(root_.c_str(), 0700);
  EXPECT_EQ(readFile(logPath_), "earlier\nline\n");
  EXPECT_TRUE(oldFiles().empty());
}

// --- Concurrency ---------------------------------------------------------

// Reads lines tagged "<writer>:<seq>:" (as the concurrency tests write
// them) from `files` in order. Each file must stay within the limit and hold
// whole lines of the planned sizes; seen[writer] gets the sequence numbers
// in the order they were found.
void readTaggedLines(const fs::path& folder, const std::vector<std::string>& files,
                     const std::vector<std::vector<size_t>>& sizes, std::vector<std::vector<int>>& seen) {
  seen.assign(sizes.size(), {});
  for (const std::string& file : files) {
    const std::string content = readFile(folder / file);
    EXPECT_LE(content.size(), kLimit) << file;
    ASSERT_TRUE(content.empty() || content.back() == '\n') << file;
    size_t start = 0;
    while (start < content.size()) {
      const size_t end = content.find('\n', start);
      const std::string line = content.substr(start, end + 1 - start);
      start = end + 1;
      int writer = -1, seq = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d:", &writer, &seq), 2) << file;
      ASSERT_TRUE(writer >= 0 && static_cast<size_t>(writer) < sizes.size() && seq >= 0 &&
                  static_cast<size_t>(seq) < sizes[writer].size())
          << file;
      EXPECT_EQ(line.size(), sizes[writer][seq]) << file << " " << writer << ":" << seq;
      seen[writer].push_back(seq);
    }
  }
}

TEST_F(RotatingLogWriterTest, ConcurrentWritersLoseNothingButRefusedLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 40;
  FakeEnv tickingEnv(kRotationMoment, /*tickPerRead=*/1);
  RotatingLogWriter writer(tickingEnv, logPath_.string(), kSettings);

  // sizes[t][seq]: the planned size of each line; over the limit = refused.
  std::vector<std::vector<size_t>> sizes(kThreads);
  std::vector<std::vector<bool>> accepted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937 random(1234 + t);
    for (int seq = 0; seq < kLinesPerThread; ++seq) {
      const unsigned pick = random() % 20;
      sizes[t].push_back(pick == 0   ? kLimit + 1
                         : pick == 1 ? kLimit
                                     : 32 + random() % 400000);
    }
    accepted[t].resize(kLinesPerThread);
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int seq = 0; seq < kLinesPerThread; ++seq) {
        std::string line = std::to_string(t) + ":" + std::to_string(seq) + ":";
        line += lineOf(sizes[t][seq] - line.size(), 'x');
        accepted[t][seq] = written(writer, line);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.waitForPruneIdle();

  for (int t = 0; t < kThreads; ++t) {
    for (int seq = 0; seq < kLinesPerThread; ++seq) {
      EXPECT_EQ(accepted[t][seq], sizes[t][seq] <= kLimit) << t << ":" << seq;
    }
  }

  // Old files sort oldest first by name; the live file holds the newest lines.
  // The run wrote far more than four files' worth, so pruning had work to do.
  std::vector<std::string> files = oldFiles();
  EXPECT_EQ(files.size(), 3u);
  files.push_back("dorvane.log");

  std::vector<std::vector<int>> seen;
  ASSERT_NO_FATAL_FAILURE(readTaggedLines(folder_, files, sizes, seen));

  // What is left is the tail of the run: for each thread, every accepted line
  // from its first surviving one to its last, in order.
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected;
    const int firstSeen = seen[t].empty() ? kLinesPerThread : seen[t].front();
    for (int seq = firstSeen; seq < kLinesPerThread; ++seq) {
      if (accepted[t][seq]) expected.push_back(seq);
    }
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

// The other writer's line comes between this writer's look at the file and
// its write, every run: the other writer (this test, through an open file
// of its own, as another process would) holds the lock when the line
// comes, and fills the file up only once the line waits for the lock (its
// thread asleep between two tries, which only the lock wait does). The
// size that counts is the one taken under the lock: the file is rotated,
// never taken past the limit by a size looked at before.
TEST_F(RotatingLogWriterTest, ASizeTakenBeforeTheLockNeverCounts) {
  if (!hasProc() || thisThreadId() < 0) GTEST_SKIP() << kNeedsProc;
  LogSettings settings = kSettings;
  settings.lockWait = std::chrono::seconds(30);  // far more than the test needs to act
  RotatingLogWriter writer(env_, logPath_.string(), settings);
  ASSERT_TRUE(written(writer, "first\n"));
  UniqueFd other(::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

  const std::string line = lineOf(1000, 'w');
  std::atomic<long> lineThread{-1};
  bool lineWritten = false;
  std::thread writing([&] {
    lineThread = thisThreadId();
    lineWritten = written(writer, line);
  });
  const bool waited = eventually([&] { return lineThread >= 0 && sleepsInNanosleep(::getpid(), lineThread); },
                                 std::chrono::seconds(10));
  // Ten bytes short of the limit: the waiting line no longer fits.
  const std::string filler = lineOf(kLimit - std::string("first\n").size() - 10, 'o');
  if (waited) {
    EXPECT_EQ(::write(other.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  }
  ::flock(other.get(), LOCK_UN);
  writing.join();
  writer.waitForPruneIdle();
  ASSERT_TRUE(waited) << "the line never waited for the lock";

  EXPECT_TRUE(lineWritten);
  // (Compared whole, not printed: a megabyte each.)
  const std::string live = readFile(logPath_);
  EXPECT_LE(live.size(), kLimit) << "the line took the file past the limit";
  EXPECT_TRUE(live == line) << "the line is not alone in a fresh file, which holds " << live.size() << " bytes";
  const std::vector<std::string> old = oldFiles();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(readFile(folder_ / old[0]) == "first\n" + filler) << "the old file is not the full one";
}

// Two writers of one file, as two copies of the agent started from the same
// folder are: the limit holds for the file as it lies on disk, and every
// line lands once, whole, in its writer's order.
TEST_F(RotatingLogWriterTest, TwoWritersOfOneFileKeepItUnderTheLimit) {
  constexpr int kWriters = 2;
  constexpr int kLinesPerWriter = 30;
  FakeEnv tickingEnv(kRotationMoment, /*tickPerRead=*/1);
  std::vector<std::unique_ptr<RotatingLogWriter>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<RotatingLogWriter>(tickingEnv, logPath_.string(), kSettings));
  }
  // About 2.3 MiB in all: a few rotations, too few for any pruning.
  std::vector<std::vector<size_t>> sizes(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    std::mt19937 random(99 + w);
    for (int seq = 0; seq < kLinesPerWriter; ++seq) sizes[w].push_back(32 + random() % 80000);
  }
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int seq = 0; seq < kLinesPerWriter; ++seq) {
        std::string line = std::to_string(w) + ":" + std::to_string(seq) + ":";
        line += lineOf(sizes[w][seq] - line.size(), 'x');
        if (!written(*writers[w], line)) ++refused;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& writer : writers) writer->waitForPruneIdle();
  EXPECT_EQ(refused, 0);

  std::vector<std::string> files = oldFiles();
  EXPECT_GE(files.size(), 2u);
  EXPECT_LE(files.size(), 3u);
  files.push_back("dorvane.log");
  std::vector<std::vector<int>> seen;
  ASSERT_NO_FATAL_FAILURE(readTaggedLines(folder_, files, sizes, seen));
  std::vector<int> all(kLinesPerWriter);
  std::iota(all.begin(), all.end(), 0);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(seen[w], all) << "writer " << w;
}

}  // namespace
}  // namespace dorvane
