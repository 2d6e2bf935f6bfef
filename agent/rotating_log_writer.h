// The log file beside the program, rotated by size and pruned by count and
// age.
//
// Nothing touches the disk until the first line. From then on each line is
// appended with a single write; a file the writer appends to never grows past
// kSizeLimit: when a line would not fit, the file is first renamed to an old
// name ("dorvane-2026-12-15T22-46-01.123.log", UTC) and a fresh one begun.
// A line longer than kSizeLimit is refused. When a file or folder cannot be
// created, opened or renamed the line is lost, silently, and the next line
// starts over from the top. So does a line that finds the open file no
// longer under the log file's name (deleted, moved, replaced); that is
// looked at no more than once per kIdentityCheckInterval.
//
// After the first line and after each rotation a background thread deletes
// old files beyond the kOldFilesKept newest and any older than kOldFileMaxAge.
// It only ever deletes plain files whose names parse as old names of this log.
//
// Thread-safe: one lock covers the size check, the rotation and the write.
// Several processes may share the file (two copies of the agent started from
// one folder): each line's size check, rotation and write happen under an
// advisory lock (flock) on the open file, and the size checked is the
// file's own on disk, so the limit holds for the file whoever wrote it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "env.h"
#include "logger.h"
#include "old_log_name.h"

namespace dorvane {

class OldLogPruner;

class RotatingLogWriter final : public LineSink {
 public:
  static constexpr uint64_t kSizeLimit = 1048576;
  static constexpr int kOldFilesKept = 3;
  static constexpr std::chrono::hours kOldFileMaxAge{28 * 24};
  static constexpr mode_t kFolderMode = 0744;
  static constexpr mode_t kNewFileMode = 0644;
  // How often the open file is checked to still be the one under the log
  // file's name; between checks lines go to the open file unexamined.
  static constexpr std::chrono::seconds kIdentityCheckInterval{1};

  RotatingLogWriter(Env& env, std::string logFilePath);
  // Stops the prune thread (after its current pass) and closes the file.
  ~RotatingLogWriter() override;

  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Appends `line` (which should end in a line feed). True when every byte
  // of it reached the file.
  bool write(std::string_view line);

  void writeLine(std::string_view line) override;

  // Blocks until no prune pass is running or waiting. Returns at once when
  // none was ever requested.
  void waitForPruneIdle();

 private:
  // How a step ended: kDone when the line is written (or, for the steps that
  // open a file, the file is ready); kAgain when what lies on disk changed
  // under it (another writer rotated or created the file) and the line
  // should be tried once more from the top.
  enum class Step { kDone, kFailed, kAgain };
  static constexpr int kRounds = 4;

  Step writeOnce(std::string_view line);
  Step writeLocked(std::string_view line, bool openedExisting);
  bool lockOpenFile();
  bool identityCheckDue();
  bool openFileIsStillTheLogFile();
  Step openAtFirstLine(bool& openedExisting);
  Step rotate();
  bool makeFolder();
  Step createFile(mode_t mode);
  std::string oldFilePath();
  bool append(std::string_view line);
  void close();

  Env& env_;
  const std::string path_;
  const std::string folder_;  // empty when the path has no folder part
  const LogFileName name_;
  const std::unique_ptr<OldLogPruner> pruner_;

  std::mutex mutex_;
  int fd_ = -1;
  Env::TimePoint lastIdentityCheck_{};
};

// One prune pass over `folder`, as the background thread runs it: keeps the
// kOldFilesKept newest old files of `log` (a name and its ".gz" twin count
// as one) and deletes the rest, then deletes kept ones whose stamp is before
// `now` less kOldFileMaxAge. Touches nothing else; ignores errors.
void pruneOldLogFiles(const std::string& folder, const LogFileName& log,
                      Env::TimePoint now);

}  // namespace dorvane
