#include "old_log_pruner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "unique_dir.h"

namespace dorvane {
namespace {

struct OldFile {
  std::string name;
  OldLogStamp stamp;
};

// A listing of the folder `folderFd` opens, from its first entry. It reads
// through a descriptor of its own (opened afresh, not a duplicate), so the
// reading position of any other descriptor of the folder plays no part.
UniqueDir openListing(int folderFd) {
  UniqueFd listFd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listFd) return nullptr;
  UniqueDir dir(::fdopendir(listFd.get()));
  if (dir) (void)listFd.release();  // the listing owns it now
  return dir;
}

// Plain files (symbolic links and folders excluded) in the folder whose
// names parse as old names of `log`.
std::vector<OldFile> listOldFiles(int folderFd, const LogFileName& log) {
  std::vector<OldFile> found;
  const UniqueDir dir = openListing(folderFd);
  if (!dir) return found;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    std::optional<OldLogStamp> stamp = parseOldLogName(log, entry->d_name);
    if (!stamp) continue;
    bool plainFile = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      plainFile = ::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(status.st_mode);
    }
    if (plainFile) found.push_back({entry->d_name, *stamp});  // may throw; `dir` closes the listing
  }
  return found;
}

}  // namespace

void pruneOldLogFiles(int folderFd, const LogFileName& log, Env::TimePoint now, const LogSettings& limits) {
  std::vector<OldFile> files = listOldFiles(folderFd, log);
  // In the stamps' milliseconds: the clock's finer count cannot hold a
  // stamp as far off as year 9999.
  const OldLogStamp present = std::chrono::floor<std::chrono::milliseconds>(now);
  // Newest first, but a stamp far in the future below every other (see the
  // header): a clock once set ahead must not push out what the agent wrote
  // since.
  const OldLogStamp farAhead = present + limits.futureStampTolerance;
  std::sort(files.begin(), files.end(), [farAhead](const OldFile& a, const OldFile& b) {
    const bool aAhead = a.stamp > farAhead;
    const bool bAhead = b.stamp > farAhead;
    if (aAhead != bAhead) return bAhead;
    return a.stamp > b.stamp;
  });

  // Rounded up, so that a whole-millisecond stamp is older than the limit
  // exactly when it is older than now less the age limit.
  const OldLogStamp oldestKept = std::chrono::ceil<std::chrono::milliseconds>(now) - limits.oldFileMaxAge;
  // A name and its ".gz" twin carry the same stamp, and distinct names carry
  // distinct stamps, so counting distinct stamps counts distinct names (twins
  // rank side by side).
  int distinctNames = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0 || files[i].stamp != files[i - 1].stamp) ++distinctNames;
    if (distinctNames > limits.oldFilesKept || files[i].stamp < oldestKept) {
      ::unlinkat(folderFd, files[i].name.c_str(), 0);
    }
  }
}

OldLogPruner::OldLogPruner(Env& env, LogFileName log, const LogSettings& limits)
    : env_(env), log_(std::move(log)), limits_(limits) {}

OldLogPruner::~OldLogPruner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool OldLogPruner::request(int folderFd) {
  UniqueFd folder(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  if (!folder) return false;  // out of descriptors for now; the caller asks again later
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;  // no thread now; the caller asks again later
    }
  }
  pendingFolder_ = std::move(folder);
  pending_ = true;
  changed_.notify_all();
  return true;
}

void OldLogPruner::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !busy_; });
}

// The thread's entry: a pass that runs out of memory is given up, its
// descriptor and listing closed; the next request makes a new one.
void OldLogPruner::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    busy_ = true;
    UniqueFd folder = std::move(pendingFolder_);
    lock.unlock();
    try {
      // The clock is read at the pass, never earlier, so a file rotated
      // just before it is always younger than the age limit.
      pruneOldLogFiles(folder.get(), log_, env_.now(), limits_);
    } catch (...) {
    }
    folder.reset();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace dorvane
