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
      folderPath_(dirName(path_)),
      baseFolder_(dirName(folderPath_)),
      folderName_(baseName(folderPath_)),
      fileName_(baseName(path_)),
      name_(splitLogFileName(fileName_)),
      pruner_(env, name_, settings) {}

RotatingLogWriter::~RotatingLogWriter() = default;

void RotatingLogWriter::writeLine(std::string_view line) { (void)write(line); }

void RotatingLogWriter::waitForPruneIdle() { pruner_.waitUntilIdle(); }

void RotatingLogWriter::holdDescriptorsForFirstLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) return;
  for (UniqueFd& held : heldForFirstLine_) {
    if (!held) held.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
}

bool RotatingLogWriter::write(std::string_view line) {
  if (line.size() > settings_.sizeLimit) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (UniqueFd& held : heldForFirstLine_) held.reset();  // for the opens below
  // Another copy of the agent started from the same folder (an admin trying
  // it by hand beside the daemon) writes the same file. Its rotation or its
  // first file can come between our look and our lock; each round starts
  // again from what is on disk, and a few rounds settle any such race.
  Step step = Step::kAgain;
  for (int round = 0; round < settings_.writeRounds && step == Step::kAgain; ++round) step = writeOnce(line);
  // A request that could not start the prune thread (threads exhausted for
  // a while) is made again with the next line, not left to the next
  // rotation, which may be days away. A line that found no folder has
  // nothing to prune.
  if (pruneWanted_ && folder_ && pruner_.request(folder_.get())) pruneWanted_ = false;
  // A start that failed lets the folder go too: the next one opens it afresh
  // (it may have been deleted, and another made under its name).
  if (!file_) folder_.reset();
  return step == Step::kDone;
}

RotatingLogWriter::Step RotatingLogWriter::writeOnce(std::string_view line) {
  if (file_ && identityCheckDue() && !openFileIsStillTheLogFile()) {
    // Deleted, moved away or replaced while open: lines written on would go
    // where nobody looks until the next rotation. Start over at the path.
    closeFile();
  }
  bool openedExisting = false;
  if (!file_) {
    Step opened = openAtFirstLine(openedExisting);
    if (opened != Step::kDone) return opened;
  }
  // The size that counts is the file's own, whoever wrote to it: taken and
  // acted on under the lock every writer of this file takes. The lock goes
  // at the end of the line whatever happens in it, a throw (out of memory
  // in a rotation) included; a rotation's close has already dropped it.
  struct Unlock {
    RotatingLogWriter& writer;
    ~Unlock() { writer.unlockFile(); }
  };
  lockFile();
  const Unlock unlockAtTheEnd{*this};
  return writeLocked(line, openedExisting);
}

RotatingLogWriter::Step RotatingLogWriter::writeLocked(std::string_view line, bool openedExisting) {
  struct stat status;
  const uint64_t size = ::fstat(file_.get(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  // A file that ends inside a line (a power cut, a short write that could
  // not be cut back, another writer's torn line) gets a line feed first, so
  // that this line starts a line of its own; the torn line's bytes stay.
  // Looked at under the lock, as the size is: another writer may have ended
  // its line meanwhile. A file still where this writer's last line ended
  // cannot end inside a line.
  const bool endTornLine = lastEnd_ != size && endsInsideALine(size);
  const uint64_t needed = line.size() + (endTornLine ? 1 : 0);
  // An existing file met at the first line is rotated when the line would
  // fill it; later lines may end exactly on the limit.
  const bool full = openedExisting ? size + needed >= settings_.sizeLimit : size + needed > settings_.sizeLimit;
  if (!full) {
    if (!append(line, endTornLine)) return Step::kFailed;
    lastEnd_ = size + needed;
    return Step::kDone;
  }
  if (!openFileIsStillTheLogFile()) {
    closeFile();  // another writer rotated it away already
    return Step::kAgain;
  }
  Step rotated = rotate();
  return rotated == Step::kDone ? Step::kAgain : rotated;
}

// Read through the open file's own descriptor, which was checked to be a
// regular file with no other name: no link followed, no pipe waited on.
bool RotatingLogWriter::endsInsideALine(uint64_t size) {
  if (size == 0) return false;
  char last = '\n';
  return ::pread(file_.get(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

void RotatingLogWriter::lockFile() {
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
    if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0) {
      lockHeldElsewhere_ = false;
      fileLocked_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return;  // no locks on this file system
    if (attempt + 1 < attempts) ::nanosleep(&pause, nullptr);
  }
  lockHeldElsewhere_ = true;
}

void RotatingLogWriter::unlockFile() {
  if (fileLocked_ && file_) ::flock(file_.get(), LOCK_UN);
  fileLocked_ = false;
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

// The file under the log file's name in the open folder (the name itself: a
// link put in its place is not the log file, whatever it leads to) is the
// open file, still with no other name (a hard link made elsewhere makes it
// no longer ours alone); and the folder under the folder's path is still
// the open folder (one moved away, or a folder or link put in its place,
// starts the writer over, and the next start judges what is there now).
// Two look-ups, as many as a check of the open file against its path.
bool RotatingLogWriter::openFileIsStillTheLogFile() {
  struct stat named;
  struct stat folder;
  return ::fstatat(folder_.get(), fileName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fileIdentity_.of(named) && isUsableLogFile(named) && ::stat(folderPath_.c_str(), &folder) == 0 &&
         folderIdentity_.of(folder);
}

// Whoever can write in the log folder can put a link at the log file's
// name: a symbolic link, or a hard link to a file they do not own (macOS
// lets anyone make one). Followed, the agent, running as root, would append
// to whatever it leads to. Only a regular file with no other name is the
// log file; anything else at the name is a file that cannot be opened.
bool RotatingLogWriter::isUsableLogFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

bool RotatingLogWriter::openFailureIsTheFiles(int error) {
  switch (error) {
    case EACCES:      // permissions, an access control list
    case EPERM:       // an immutable or append-only flag, a security policy
    case ELOOP:       // a symbolic link swapped in (O_NOFOLLOW)
    case EISDIR:      // a folder swapped in
    case ENXIO:       // a pipe without a reader, a socket, a device without its unit
    case ENODEV:      // a device without a driver
    case EOPNOTSUPP:  // a socket (macOS)
    case ETXTBSY:     // a program that is running
    case EOVERFLOW:   // too large to be opened
    case EFBIG:
      return true;
    default:  // EMFILE, ENFILE, ENOMEM, EINTR, EAGAIN, EIO, EROFS, ENOSPC, EDQUOT, ESTALE, ...
      return false;
  }
}

RotatingLogWriter::Step RotatingLogWriter::openAtFirstLine(bool& openedExisting) {
  // Every start, the first and each start over after the file went away,
  // prunes what was left meanwhile.
  pruneWanted_ = true;
  if (!haveFolder()) return Step::kFailed;
  struct stat named;
  if (::fstatat(folder_.get(), fileName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? createFile(settings_.newFileMode) : Step::kFailed;
  }
  // Looked at before it is opened, so that no device or pipe at the name is
  // ever opened; looked at again once open, in case it was swapped between
  // the two looks. O_NOFOLLOW: a link at the name fails the open.
  // Non-blocking, so a pipe swapped in can hold up neither the open nor the
  // writes.
  if (!isUsableLogFile(named)) return rotate();
  // Opened for reading too, to look at its last byte; a file this user may
  // write but not read is appended to all the same.
  constexpr int kFlags = O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  UniqueFd file(::openat(folder_.get(), fileName_.c_str(), O_RDWR | kFlags));
  if (!file && errno == EACCES) file.reset(::openat(folder_.get(), fileName_.c_str(), O_WRONLY | kFlags));
  if (!file) {
    // Gone between the look and the open: the next round makes it afresh.
    if (errno == ENOENT) return Step::kAgain;
    // Only a file that cannot be used is renamed away; one that could not
    // be opened just now (out of descriptors) is tried again by the next
    // line, rather than pushed out of the old files kept for nothing.
    return openFailureIsTheFiles(errno) ? rotate() : Step::kFailed;
  }
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return Step::kFailed;
  if (!isUsableLogFile(opened)) return rotate();  // swapped between the look and the open
  adopt(std::move(file), opened);
  openedExisting = true;
  return Step::kDone;
}

// The folder held from before (a start over after the file was taken away)
// serves while it is still the one under the folder's path; else the folder
// is opened afresh, by the rule for a link at its name (openFolderIn).
bool RotatingLogWriter::haveFolder() {
  struct stat status;
  if (folder_ && ::stat(folderPath_.c_str(), &status) == 0 && folderIdentity_.of(status)) return true;
  folder_.reset();
  folder_ = openFolderIn(baseFolder_, folderName_, settings_.folderMode);
  if (!folder_ || ::fstat(folder_.get(), &status) != 0) {
    folder_.reset();
    return false;
  }
  folderIdentity_ = {status.st_dev, status.st_ino};
  return true;
}

// The file under the log file's name is renamed while its lock is still
// held, so that no other writer can take the same file for full and rotate
// again: once it gets the lock, it finds its file no longer under the name.
// Both names are in the open folder.
RotatingLogWriter::Step RotatingLogWriter::rotate() {
  mode_t mode = settings_.newFileMode;
  struct stat status;
  // renameat moves the name itself, a link included, never what it leads to.
  if (::fstatat(folder_.get(), fileName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a log file of ours passes its permission bits on.
    if (isUsableLogFile(status)) mode = status.st_mode & 0777;
    const std::string oldName = oldFileName();
    if (::renameat(folder_.get(), fileName_.c_str(), folder_.get(), oldName.c_str()) != 0) {
      closeFile();
      return Step::kFailed;
    }
  }
  pruneWanted_ = true;
  closeFile();
  return createFile(mode);
}

RotatingLogWriter::Step RotatingLogWriter::createFile(mode_t mode) {
  // O_EXCL: a file that appeared in the meantime (another writer's) is
  // opened as it is in the next round, not taken over and counted from zero;
  // with O_CREAT it also refuses a link at the name, dangling or not.
  UniqueFd file(::openat(folder_.get(), fileName_.c_str(),
                         O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return errno == EEXIST ? Step::kAgain : Step::kFailed;
  struct stat status;
  // Made but not known: the next line opens it as an existing file.
  if (::fstat(file.get(), &status) != 0) return Step::kFailed;
  adopt(std::move(file), status);
  lastEnd_ = 0;  // made empty here
  return Step::kDone;
}

void RotatingLogWriter::adopt(UniqueFd file, const struct stat& status) {
  file_ = std::move(file);
  fileIdentity_ = {status.st_dev, status.st_ino};
  fileLocked_ = false;
  lastEnd_.reset();
}

std::string RotatingLogWriter::oldFileName() {
  // Two rotations within one millisecond would give the same name, and the
  // rename would silently replace the earlier file; take the next free one.
  Env::TimePoint when = env_.now();
  std::string name;
  for (int attempt = 0; attempt < settings_.oldNameAttempts; ++attempt) {
    name = formatOldLogName(name_, when);
    struct stat status;
    if (::fstatat(folder_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
        ::fstatat(folder_.get(), (name + std::string(kCompressedSuffix)).c_str(), &status,
                  AT_SYMLINK_NOFOLLOW) != 0) {
      break;
    }
    when += std::chrono::milliseconds(1);
  }
  return name;
}

bool RotatingLogWriter::append(std::string_view line, bool endTornLine) {
  // One write for the line feed and the line, as for every line.
  std::string joined;
  if (endTornLine) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    line = joined;
  }
  ssize_t written;
  do {
    written = ::write(file_.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) return true;
  if (written > 0) cutBack(static_cast<size_t>(written));
  // Cut back or not, the file may end inside a line now (a torn line whose
  // line feed went out with this write is torn again once cut back, or
  // still torn when nothing was written).
  lastEnd_.reset();
  return false;
}

// A short write (disk full, file size limit) left part of a line at the
// end of the file; cut it off again, so the file only ever holds whole
// lines. But only what is surely this line's own: under the lock, which
// every writer of the file takes for its lines, and only while the file
// still ends where this write ended (the descriptor's position, as
// O_APPEND left it). A line that went out unlocked is left as it is: the
// size could by then include another writer's line, and cutting by it would
// cut theirs.
void RotatingLogWriter::cutBack(size_t written) {
  if (!fileLocked_) return;
  const off_t end = ::lseek(file_.get(), 0, SEEK_CUR);
  struct stat status;
  if (end >= static_cast<off_t>(written) && ::fstat(file_.get(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size == end) {
    (void)!::ftruncate(file_.get(), end - static_cast<off_t>(written));
  }
}

void RotatingLogWriter::closeFile() {
  file_.reset();  // closing drops the lock with the file
  fileLocked_ = false;
}

}  // namespace dorvane
