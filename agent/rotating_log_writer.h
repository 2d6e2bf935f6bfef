// The log file beside the program, rotated by size and pruned by count and
// age.
//
// Nothing touches the disk until the first line. From then on each line is
// appended with a single write; a file the writer appends to never grows
// past the size limit: when a line would not fit, the file is first renamed
// to an old name ("dorvane-2026-12-15T22-46-01.123.log", UTC) and a fresh
// one begun.
// A line longer than the limit is refused. When a file or folder cannot be
// created, opened or renamed the line is lost, silently, and the next line
// starts over from the top. So does a line that finds the open file no
// longer under the log file's name (deleted, moved, replaced); that is
// looked at no more than once per identity-check interval.
//
// At the first line after every start (the first, and each start over after
// the file went away) and after each rotation, a background thread
// (OldLogPruner) deletes old files beyond the number kept and any older than
// the age limit. The limits are a LogSettings.
//
// Links are never followed: only a regular file with no other name is used
// as the log file; a link, a device, a pipe or a folder at the name is
// renamed away like a file that cannot be opened, and a fresh file made.
//
// Thread-safe: one lock covers the size check, the rotation and the write.
// Several processes may share the file (two copies of the agent started from
// one folder): each line's size check, rotation and write happen under an
// advisory lock (flock) on the open file, and the size checked is the
// file's own on disk, so the limit holds for the file whoever wrote it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "env.h"
#include "logger.h"
#include "old_log_name.h"
#include "old_log_pruner.h"
#include "settings.h"

namespace dorvane {

class RotatingLogWriter final : public LineSink {
 public:
  // REQUIRES: `env` outlives the writer.
  RotatingLogWriter(Env& env, std::string logFilePath, const LogSettings& settings);
  // Stops the prune thread (after its current pass) and closes the file.
  ~RotatingLogWriter() override;

  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Appends `line` (which should end in a line feed).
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

  // Tests read write's verdict, which the disk cannot give for lines in
  // files pruned since or written by several threads at once.
  friend class RotatingLogWriterPeer;

  // writeLine, telling whether every byte of `line` reached the file.
  bool write(std::string_view line);
  Step writeOnce(std::string_view line);
  Step writeLocked(std::string_view line, bool openedExisting);
  bool lockOpenFile();
  bool identityCheckDue();
  bool openFileIsStillTheLogFile();
  static bool isUsableLogFile(const struct stat& status);
  Step openAtFirstLine(bool& openedExisting);
  Step rotate();
  Step createFile(mode_t mode);
  std::string oldFilePath();
  bool append(std::string_view line);
  void close();

  Env& env_;
  const LogSettings settings_;
  const std::string path_;
  const std::string folder_;
  const LogFileName name_;
  OldLogPruner pruner_;

  std::mutex mutex_;
  int fd_ = -1;
  bool pruneWanted_ = false;        // a pass is due and has not been handed over
  bool lockHeldElsewhere_ = false;  // the last lock wait timed out
  Env::TimePoint lastIdentityCheck_{};
};

}  // namespace dorvane
