#include "old_log_pruner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "unique_fd.h"

namespace dorvane {
namespace {

struct OldFile {
  std::string name;
  OldLogStamp stamp;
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
    std::optional<OldLogStamp> stamp = parseOldLogName(log, entry->d_name);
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

void pruneOldLogFiles(const std::string& folderPath, const LogFileName& log, Env::TimePoint now,
                      const LogSettings& limits) {
  const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const int folderFd = folder.get();
  std::vector<OldFile> files = listOldFiles(folderFd, log);
  std::sort(files.begin(), files.end(), [](const OldFile& a, const OldFile& b) { return a.stamp > b.stamp; });

  // In the stamps' milliseconds: the clock's finer count cannot hold a
  // stamp as far off as year 9999. Rounded up, so that a whole-millisecond
  // stamp is older than the limit exactly when it is older than now less
  // the age limit.
  const OldLogStamp oldestKept = std::chrono::ceil<std::chrono::milliseconds>(now) - limits.oldFileMaxAge;
  // A name and its ".gz" twin carry the same stamp, and distinct names carry
  // distinct stamps, so counting distinct stamps counts distinct names.
  int distinctNames = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0 || files[i].stamp != files[i - 1].stamp) ++distinctNames;
    if (distinctNames > limits.oldFilesKept || files[i].stamp < oldestKept) {
      ::unlinkat(folderFd, files[i].name.c_str(), 0);
    }
  }
}

OldLogPruner::OldLogPruner(Env& env, std::string folder, LogFileName log, const LogSettings& limits)
    : env_(env), folder_(std::move(folder)), log_(std::move(log)), limits_(limits) {}

OldLogPruner::~OldLogPruner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool OldLogPruner::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;  // no thread now; the caller asks again later
    }
  }
  pending_ = true;
  changed_.notify_all();
  return true;
}

void OldLogPruner::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !busy_; });
}

// The thread's entry: a pass that runs out of memory is given up; the next
// request makes a new one.
void OldLogPruner::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    busy_ = true;
    lock.unlock();
    try {
      // The clock is read at the pass, never earlier, so a file rotated
      // just before it is always younger than the age limit.
      pruneOldLogFiles(folder_, log_, env_.now(), limits_);
    } catch (...) {
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace dorvane
