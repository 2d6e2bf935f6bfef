#include "rotating_log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void RotatingLogWriter::writeLine(std::string_view line) { write(line); }

void RotatingLogWriter::waitForPruneIdle() { pruner_.waitUntilIdle(); }

bool RotatingLogWriter::write(std::string_view line) {
  if (line.size() > settings_.sizeLimit) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 && identityCheckDue() && !openFileIsStillTheLogFile()) {
    // Deleted, moved away or replaced while open: lines written on would go
    // where nobody looks until the next rotation. Start over at the path.
    close();
  }
  if (fd_ < 0) {
    if (!openAtFirstLine(line.size())) return false;
  } else if (size_ + line.size() > settings_.sizeLimit) {
    if (!rotate()) return false;
  }
  return append(line);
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

bool RotatingLogWriter::openFileIsStillTheLogFile() {
  struct stat open;
  struct stat named;
  return ::fstat(fd_, &open) == 0 && ::stat(path_.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool RotatingLogWriter::openAtFirstLine(uint64_t lineSize) {
  // The first line prunes what earlier runs left. Starting over after the
  // file was taken away is no rotation and asks for nothing.
  if (!pruneAskedAtStart_) {
    pruneAskedAtStart_ = true;
    pruner_.request();
  }
  struct stat status;
  // lstat, so that a dangling symbolic link counts as a file that exists but
  // cannot be opened, and gets renamed away instead of blocking every create.
  if (::lstat(path_.c_str(), &status) != 0) {
    return makeFolders(folder_, settings_.folderMode) && createFile(settings_.newFileMode);
  }
  uint64_t existingSize = static_cast<uint64_t>(status.st_size);
  if (::stat(path_.c_str(), &status) == 0) existingSize = static_cast<uint64_t>(status.st_size);
  if (existingSize + lineSize >= settings_.sizeLimit) return rotate();

  // Non-blocking, so a pipe put in the log file's place can neither hold up
  // the open nor, later, the writes.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return rotate();
  size_ = existingSize;
  if (::fstat(fd_, &status) == 0) size_ = static_cast<uint64_t>(status.st_size);
  return true;
}

bool RotatingLogWriter::rotate() {
  close();
  if (!makeFolders(folder_, settings_.folderMode)) return false;
  mode_t mode = settings_.newFileMode;
  struct stat status;
  if (::lstat(path_.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode)) mode = status.st_mode & 0777;
    if (::rename(path_.c_str(), oldFilePath().c_str()) != 0) return false;
    pruner_.request();
  }
  return createFile(mode);
}

bool RotatingLogWriter::createFile(mode_t mode) {
  // O_EXCL: a file that appeared in the meantime is not ours to count from
  // zero; the line is lost and the next one starts over and measures it.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC,
               mode);
  size_ = 0;
  return fd_ >= 0;
}

std::string RotatingLogWriter::oldFilePath() {
  // Two rotations within one millisecond would give the same name, and the
  // rename would silently replace the earlier file; take the next free one.
  Env::TimePoint when = env_.now();
  std::string path;
  for (int attempt = 0; attempt < 1000; ++attempt) {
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
  if (written == static_cast<ssize_t>(line.size())) {
    size_ += line.size();
    return true;
  }
  if (written > 0) {
    // A short write (disk full, file size limit): cut the partial line off
    // again, so the file only ever holds whole lines.
    struct stat status;
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::ftruncate(fd_, status.st_size - written) != 0) {
      size_ += static_cast<uint64_t>(written);
    }
  }
  return false;
}

void RotatingLogWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace dorvane
