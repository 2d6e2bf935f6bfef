#include "rotating_log_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace dorvane {

// Runs prune passes on a thread of its own, started at the first request.
// A request made while another is still waiting adds nothing; one made during
// a pass queues exactly one more pass, so files rotated meanwhile are seen.
class OldLogPruner {
 public:
  OldLogPruner(Env& env, std::string folder, LogFileName log)
      : env_(env), folder_(std::move(folder)), log_(std::move(log)) {}

  ~OldLogPruner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void request() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        return;  // no thread now; the next request tries again
      }
    }
    pending_ = true;
    changed_.notify_all();
  }

  void waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_ && !busy_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      busy_ = true;
      lock.unlock();
      // The clock is read at the pass, never earlier, so a file rotated
      // just before it is always younger than the age limit.
      pruneOldLogFiles(folder_, log_, env_.now());
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  Env& env_;
  const std::string folder_;
  const LogFileName log_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

constexpr std::string_view kCompressedSuffix = ".gz";

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct OldFile {
  std::string name;
  Env::TimePoint stamp;
};

// Plain files (symbolic links and folders excluded) in `folder` whose names
// parse as old names of `log`.
std::vector<OldFile> listOldFiles(int folderFd, const LogFileName& log) {
  std::vector<OldFile> found;
  // fdopendir takes over the descriptor; a duplicate keeps ours for unlinkat.
  const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return found;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return found;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    std::optional<Env::TimePoint> stamp = parseOldLogName(log, entry->d_name);
    if (!stamp) continue;
    bool plainFile = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      plainFile = ::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(status.st_mode);
    }
    if (plainFile) found.push_back({entry->d_name, *stamp});
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void pruneOldLogFiles(const std::string& folder, const LogFileName& log,
                      Env::TimePoint now) {
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  std::vector<OldFile> files = listOldFiles(folderFd, log);
  std::sort(files.begin(), files.end(),
            [](const OldFile& a, const OldFile& b) { return a.stamp > b.stamp; });

  // A name and its ".gz" twin carry the same stamp, and distinct names carry
  // distinct stamps, so counting distinct stamps counts distinct names.
  const Env::TimePoint oldestKept = now - RotatingLogWriter::kOldFileMaxAge;
  int distinctNames = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0 || files[i].stamp != files[i - 1].stamp) ++distinctNames;
    if (distinctNames > RotatingLogWriter::kOldFilesKept || files[i].stamp < oldestKept) {
      ::unlinkat(folderFd, files[i].name.c_str(), 0);
    }
  }
  ::close(folderFd);
}

RotatingLogWriter::RotatingLogWriter(Env& env, std::string logFilePath)
    : env_(env),
      path_(std::move(logFilePath)),
      folder_(folderOf(path_)),
      name_(splitLogFileName(fileNameOf(path_))),
      pruner_(std::make_unique<OldLogPruner>(env, folder_, name_)) {}

RotatingLogWriter::~RotatingLogWriter() { close(); }

void RotatingLogWriter::writeLine(std::string_view line) { write(line); }

void RotatingLogWriter::waitForPruneIdle() { pruner_->waitUntilIdle(); }

bool RotatingLogWriter::write(std::string_view line) {
  if (line.size() > kSizeLimit) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another copy of the agent started from the same folder (an admin trying
  // it by hand beside the daemon) writes the same file. Its rotation or its
  // first file can come between our look and our lock; each round starts
  // again from what is on disk, and a few rounds settle any such race.
  for (int round = 0; round < kRounds; ++round) {
    Step step = writeOnce(line);
    if (step != Step::kAgain) return step == Step::kDone;
  }
  return false;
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
  const bool full = openedExisting ? size + line.size() >= kSizeLimit : size + line.size() > kSizeLimit;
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
  // longer must not stop the agent, so after about a second the line goes
  // out unlocked.
  constexpr int kAttempts = 1000;
  constexpr struct timespec kPause = {0, 1000 * 1000};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;  // no locks on this file system
    ::nanosleep(&kPause, nullptr);
  }
  return false;
}

// A path look-up costs more than the write itself, so it is made at most
// once per interval: the agent writes a few lines per poll cycle, so the
// first line of every cycle is checked, and a taken-away file costs at most
// the rest of that cycle's lines. A clock that went back checks at once.
bool RotatingLogWriter::identityCheckDue() {
  const Env::TimePoint now = env_.now();
  if (now >= lastIdentityCheck_ && now - lastIdentityCheck_ < kIdentityCheckInterval) return false;
  lastIdentityCheck_ = now;
  return true;
}

bool RotatingLogWriter::openFileIsStillTheLogFile() {
  struct stat open;
  struct stat named;
  return ::fstat(fd_, &open) == 0 && ::stat(path_.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

RotatingLogWriter::Step RotatingLogWriter::openAtFirstLine(bool& openedExisting) {
  pruner_->request();
  struct stat status;
  // lstat, so that a dangling symbolic link counts as a file that exists but
  // cannot be opened, and gets renamed away instead of blocking every create.
  if (::lstat(path_.c_str(), &status) != 0) {
    if (!makeFolder()) return Step::kFailed;
    return createFile(kNewFileMode);
  }
  // Non-blocking, so a pipe put in the log file's place can neither hold up
  // the open nor, later, the writes.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return rotate();
  openedExisting = true;
  return Step::kDone;
}

// The file under the log file's name is renamed while its lock is still
// held, so that no other writer can take the same file for full and rotate
// again: once it gets the lock, it finds its file no longer under the name.
RotatingLogWriter::Step RotatingLogWriter::rotate() {
  if (!makeFolder()) {
    close();
    return Step::kFailed;
  }
  mode_t mode = kNewFileMode;
  struct stat status;
  if (::lstat(path_.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode)) mode = status.st_mode & 0777;
    if (::rename(path_.c_str(), oldFilePath().c_str()) != 0) {
      close();
      return Step::kFailed;
    }
    pruner_->request();
  }
  close();
  return createFile(mode);
}

bool RotatingLogWriter::makeFolder() {
  if (isFolder(folder_)) return true;
  // Create each missing folder from the top down, like "mkdir -p".
  for (size_t end = 1; end <= folder_.size(); ++end) {
    if (end < folder_.size() && folder_[end] != '/') continue;
    const std::string prefix = folder_.substr(0, end);
    if (::mkdir(prefix.c_str(), kFolderMode) != 0 && !(errno == EEXIST && isFolder(prefix))) {
      return false;
    }
  }
  return true;
}

RotatingLogWriter::Step RotatingLogWriter::createFile(mode_t mode) {
  // O_EXCL: a file that appeared in the meantime (another writer's) is
  // opened as it is in the next round, not taken over and counted from zero.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC,
               mode);
  if (fd_ >= 0) return Step::kDone;
  return errno == EEXIST ? Step::kAgain : Step::kFailed;
}

std::string RotatingLogWriter::oldFilePath() {
  // Two rotations within one millisecond would give the same name, and the
  // rename would silently replace the earlier file; take the next free one.
  Env::TimePoint when = env_.now();
  std::string path;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    path = folder_ + "/" + formatOldLogName(name_, when);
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
