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
// longer under the log file's name, or its folder no longer under the
// folder's (deleted, moved, replaced); that is looked at no more than once
// per identity-check interval.
//
// At the first line after every start (the first, and each start over after
// the file went away) and after each rotation, a background thread
// (OldLogPruner) deletes old files beyond the number kept and any older than
// the age limit. The limits are a LogSettings.
//
// Links are never followed at the file's name: only a regular file with no
// other name is used as the log file; a link, a device, a pipe or a folder
// at the name is renamed away like a file that cannot be opened, and a
// fresh file made. Only a file that cannot be used is renamed away: an open
// that fails for a passing reason (out of descriptors or memory,
// interrupted; see openFailureIsTheFiles) loses the line, and the next line
// tries again.
//
// Everything in the log folder is done relative to a descriptor of the
// folder (openFolderIn, folders.h: a link at the folder's name is followed
// only along a path that nobody but the agent's own user or root could
// have laid), held while the log file is open. A folder or link swapped in
// at the folder's name afterwards changes nothing but the identity check's
// verdict: the next start judges and opens what is there then.
//
// Thread-safe: one lock covers the size check, the rotation and the write.
// Several processes may share the file (two copies of the agent started from
// one folder): each line's size check, rotation and write happen under an
// advisory lock (flock) on the open file, and the size checked is the
// file's own on disk, so the limit holds for the file whoever wrote it. The
// lock is let go at the end of every line, a throw included. A short write
// (disk full) is cut back off the file only under that lock, and only when
// the file still ends where the write ended; a line that went out unlocked
// is left as the write left it, since cutting by size could cut another
// writer's line.
//
// A file that ends inside a line when the writer opens it (a power cut),
// after a short write it could not cut back, or after another writer's
// torn line (a short write of theirs that went out unlocked), is first
// ended with a line feed, in the same write as the next line and under the
// same lock, so every line the writer writes starts a line; the torn
// line's bytes stay. The line feed counts toward the size limit. The last
// byte is looked at only when the file may end inside a line: at the first
// line, after a short write, and when the size under the lock is not where
// this writer's last line ended; a writer alone spends no call on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "env.h"
#include "logger.h"
#include "old_log_name.h"
#include "old_log_pruner.h"
#include "settings.h"
#include "unique_fd.h"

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

  // Sets aside, until the first line, the descriptors that line's opens
  // need (the folder and the file: two of the null device, close-on-exec),
  // so that descriptors the process opens before its first line cannot
  // take the last ones a launcher's limit allows. The disk is not touched;
  // the first line lets them go just before it opens the log.
  void holdDescriptorsForFirstLine();

  // Blocks until no prune pass is running or waiting. Returns at once when
  // none was ever requested.
  void waitForPruneIdle();

  // True when an open of an existing log file that failed with `error`
  // means the file itself cannot be used (permissions, a link or something
  // other than a regular file swapped in, a running program), so that it is
  // renamed away and a fresh one made; false for a failure that passes (out
  // of descriptors or memory, interrupted, a read-only or failing file
  // system, and any error not named), after which the line is lost and the
  // next line tries again.
  static bool openFailureIsTheFiles(int error);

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
  void lockFile();
  void unlockFile();
  bool identityCheckDue();
  bool openFileIsStillTheLogFile();
  static bool isUsableLogFile(const struct stat& status);
  Step openAtFirstLine(bool& openedExisting);
  bool haveFolder();
  Step rotate();
  Step createFile(mode_t mode);
  void adopt(UniqueFd file, const struct stat& status);
  std::string oldFileName();
  bool endsInsideALine(uint64_t size);
  bool append(std::string_view line, bool endTornLine);
  void cutBack(size_t written);
  void closeFile();

  // Which file a descriptor had open when it was opened.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool of(const struct stat& status) const { return status.st_dev == device && status.st_ino == inode; }
  };

  Env& env_;
  const LogSettings settings_;
  const std::string path_;
  const std::string folderPath_;
  const std::string baseFolder_;  // holds the log folder
  const std::string folderName_;  // the log folder's name in baseFolder_
  const std::string fileName_;    // the log file's name in its folder
  const LogFileName name_;
  OldLogPruner pruner_;

  std::mutex mutex_;
  // The log folder: open while file_ is, and kept for a start over while
  // it is still the folder under its path; let go when a start fails.
  // Every name below is looked up relative to it.
  UniqueFd folder_;
  Identity folderIdentity_;
  UniqueFd file_;
  Identity fileIdentity_;
  bool fileLocked_ = false;         // this line holds the file's lock
  bool pruneWanted_ = false;        // a pass is due and has not been handed over
  bool lockHeldElsewhere_ = false;  // the last lock wait timed out
  UniqueFd heldForFirstLine_[2];     // see holdDescriptorsForFirstLine
  // Where this writer's last whole line ended in the open file; nothing
  // when unknown (a file met at the first line, a short write). A size
  // under the lock other than this means someone else wrote since, maybe a
  // torn line: the last byte is looked at before the next line.
  std::optional<uint64_t> lastEnd_;
  Env::TimePoint lastIdentityCheck_{};
};

}  // namespace dorvane
