// Deleting old log files: which ones go (pruneOldLogFiles) and the
// background thread that does it (OldLogPruner).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "env.h"
#include "old_log_name.h"
#include "settings.h"

namespace dorvane {

// One prune pass over `folder`: keeps the `limits.oldFilesKept` newest old
// files of `log` (a name and its ".gz" twin count as one) and deletes the
// rest, then deletes kept ones whose stamp is before `now` less
// `limits.oldFileMaxAge`. Only ever deletes plain files whose names parse as
// old names of `log`; ignores errors.
void pruneOldLogFiles(const std::string& folder, const LogFileName& log, Env::TimePoint now,
                      const LogSettings& limits);

// Runs prune passes on a thread of its own, started at the first request.
// A request made while another is still waiting adds nothing; one made during
// a pass queues exactly one more pass, so files rotated meanwhile are seen.
// Thread-safe.
class OldLogPruner {
 public:
  // REQUIRES: `env` outlives the pruner.
  OldLogPruner(Env& env, std::string folder, LogFileName log, const LogSettings& limits);
  // Stops the thread after its current pass.
  ~OldLogPruner();

  OldLogPruner(const OldLogPruner&) = delete;
  OldLogPruner& operator=(const OldLogPruner&) = delete;

  // Asks for a pass. False when no thread could be started for it: the
  // request is then dropped, and the caller should ask again later.
  bool request();

  // Blocks until no pass is running or waiting.
  void waitUntilIdle();

 private:
  void run();

  Env& env_;
  const std::string folder_;
  const LogFileName log_;
  const LogSettings limits_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dorvane
