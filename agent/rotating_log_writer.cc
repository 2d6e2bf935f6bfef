#include "rotating_log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "folders.h"
#include "path.h"

namespace dorvane {

RotatingLogWriter::RotatingLogWriter(Env& env, std::string logFilePath, const LogSettings& settings)
    : env_(env),
      settings_(settings),
      path_(std::move(logFilePath)),
      folder_(dirName(path_)),
      name_(splitLogFileName(baseName(path_))),
      pruner_(env, folder_, name_, settings) {}

RotatingLogWriter::~RotatingLogWriter() { close(); }

void RotatingLogWriter::writeLine(std::string_view line) { (void)write(line); }

void RotatingLogWriter::waitForPruneIdle() { pruner_.waitUntilIdle(); }

bool RotatingLogWriter::write(std::string_view line) {
  if (line.size() > settings_.sizeLimit) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another copy of the agent started from the same folder (an admin trying
  // it by hand beside the daemon) writes the same file. Its rotation or its
  // first file can come between our look and our lock; each round starts
  // again from what is on disk, and a few rounds settle any such race.
  Step step = Step::kAgain;
  for (int round = 0; round < settings_.writeRounds && step == Step::kAgain; ++round) step = writeOnce(line);
  // A request that could not start the prune thread (threads exhausted for
  // a while) is made again with the next line, not left to the next
  // rotation, which may be days away.
  if (pruneWanted_ && pruner_.request()) pruneWanted_ = false;
  return step == Step::kDone;
}

RotatingLogWriter::Step RotatingLogWriter::writeOnce(std::string_view line) {
  if (fd_ >= 0 && identityCheckDue() && !openFileIsStillTheLogFile()) {
    // Deleted, moved away or replaced while open: lines written on would go
    // where nobody looks until the next rotation. Start over at the path.
    close();
  }
  bool openedExisting = false;
  if (fd_ < 0) {
    Step opened = openAtFirstLine(openedExisting);
    if (opened != Step::kDone) return opened;
  }
  // The size that counts is the file's own, whoever wrote to it: taken and
  // acted on under the lock every writer of this file takes.
  const bool locked = lockOpenFile();
  Step step = writeLocked(line, openedExisting);
  if (locked && fd_ >= 0) ::flock(fd_, LOCK_UN);  // a rotation's close already dropped it
  return step;
}

RotatingLogWriter::Step RotatingLogWriter::writeLocked(std::string_view line, bool openedExisting) {
  struct stat status;
  const uint64_t size = ::fstat(fd_, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  // An existing file met at the first line is rotated when the line would
  // fill it; later lines may end exactly on the limit.
  const bool full = openedExisting ? size + line.size() >= settings_.sizeLimit : size + line.size() > settings_.sizeLimit;
  if (!full) return append(line) ? Step::kDone : Step::kFailed;
  if (!openFileIsStillTheLogFile()) {
    close();  // another writer rotated it away already
    return Step::kAgain;
  }
  Step rotated = rotate();
  return rotated == Step::kDone ? Step::kAgain : rotated;
}

bool RotatingLogWriter::lockOpenFile() {
  // Other writers hold the lock for one write; a process that keeps it for
  // longer (anyone who can read the file can lock it) must not slow the
  // agent, so after the lock wait the line goes out unlocked. Once such a
  // wait has timed out, lines try only once, without waiting, until the lock
  // is had again: a lock held for good costs one wait in all, not one per
  // line.
  const int64_t pauseNanoseconds = std::chrono::nanoseconds(settings_.lockRetryPause).count();
  const struct timespec pause = {static_cast<time_t>(pauseNanoseconds / 1000000000),
                                 static_cast<long>(pauseNanoseconds % 1000000000)};
  const int64_t waitAttempts = std::max<int64_t>(1, settings_.lockWait / settings_.lockRetryPause);
  const int64_t attempts = lockHeldElsewhere_ ? 1 : waitAttempts;
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      lockHeldElsewhere_ = false;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;  // no locks on this file system
    if (attempt + 1 < attempts) ::nanosleep(&pause, nullptr);
  }
  lockHeldElsewhere_ = true;
  return false;
}

// A path look-up costs more than the write itself, so it is made at most
// once per interval: the agent writes a few lines per poll cycle, so the
// first line of every cycle is checked, and a taken-away file costs at most
// the rest of that cycle's lines. A clock that went back checks at once.
bool RotatingLogWriter::identityCheckDue() {
  const Env::TimePoint now = env_.now();
  if (now >= lastIdentityCheck_ && now - lastIdentityCheck_ < settings_.identityCheckInterval) return false;
  lastIdentityCheck_ = now;
  return true;
}

// lstat: a link put in the log file's place is not the log file, whatever it
// leads to. A second name given to the open file (a hard link made
// elsewhere) makes it no longer ours alone either.
bool RotatingLogWriter::openFileIsStillTheLogFile() {
  struct stat open;
  struct stat named;
  return ::fstat(fd_, &open) == 0 && isUsableLogFile(open) && ::lstat(path_.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Whoever can write in the log folder can put a link at the log file's
// name: a symbolic link, or a hard link to a file they do not own (macOS
// lets anyone make one). Followed, the agent, running as root, would append
// to whatever it leads to. Only a regular file with no other name is the
// log file; anything else at the name is a file that cannot be opened.
bool RotatingLogWriter::isUsableLogFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

RotatingLogWriter::Step RotatingLogWriter::openAtFirstLine(bool& openedExisting) {
  // Every start, the first and each start over after the file went away,
  // prunes what was left meanwhile.
  pruneWanted_ = true;
  struct stat named;
  if (::lstat(path_.c_str(), &named) != 0) {
    if (!makeFolders(folder_, settings_.folderMode)) return Step::kFailed;
    return createFile(settings_.newFileMode);
  }
  // Looked at before it is opened, so that no device or pipe at the name is
  // ever opened; looked at again once open, in case it was swapped between
  // the two looks. O_NOFOLLOW: a link at the name fails the open.
  // Non-blocking, so a pipe swapped in can hold up neither the open nor the
  // writes.
  if (!isUsableLogFile(named)) return rotate();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || !isUsableLogFile(opened))) close();
  if (fd_ < 0) return rotate();
  openedExisting = true;
  return Step::kDone;
}

// The file under the log file's name is renamed while its lock is still
// held, so that no other writer can take the same file for full and rotate
// again: once it gets the lock, it finds its file no longer under the name.
RotatingLogWriter::Step RotatingLogWriter::rotate() {
  if (!makeFolders(folder_, settings_.folderMode)) {
    close();
    return Step::kFailed;
  }
  mode_t mode = settings_.newFileMode;
  struct stat status;
  // rename moves the name itself, a link included, never what it leads to.
  if (::lstat(path_.c_str(), &status) == 0) {
    // Only a log file of ours passes its permission bits on.
    if (isUsableLogFile(status)) mode = status.st_mode & 0777;
    if (::rename(path_.c_str(), oldFilePath().c_str()) != 0) {
      close();
      return Step::kFailed;
    }
  }
  pruneWanted_ = true;
  close();
  return createFile(mode);
}

RotatingLogWriter::Step RotatingLogWriter::createFile(mode_t mode) {
  // O_EXCL: a file that appeared in the meantime (another writer's) is
  // opened as it is in the next round, not taken over and counted from zero;
  // with O_CREAT it also refuses a link at the name, dangling or not.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
               mode);
  if (fd_ >= 0) return Step::kDone;
  return errno == EEXIST ? Step::kAgain : Step::kFailed;
}

std::string RotatingLogWriter::oldFilePath() {
  // Two rotations within one millisecond would give the same name, and the
  // rename would silently replace the earlier file; take the next free one.
  Env::TimePoint when = env_.now();
  std::string path;
  for (int attempt = 0; attempt < settings_.oldNameAttempts; ++attempt) {
    path = joinPath(folder_, formatOldLogName(name_, when));
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 &&
        ::lstat((path + std::string(kCompressedSuffix)).c_str(), &status) != 0) {
      break;
    }
    when += std::chrono::milliseconds(1);
  }
  return path;
}

bool RotatingLogWriter::append(std::string_view line) {
  ssize_t written;
  do {
    written = ::write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) return true;
  if (written > 0) {
    // A short write (disk full, file size limit): cut the partial line off
    // again, so the file only ever holds whole lines.
    struct stat status;
    if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
      (void)!::ftruncate(fd_, status.st_size - written);
    }
  }
  return false;
}

void RotatingLogWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace dorvane
