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
#include "unique_fd.h"

namespace dorvane {

// One prune pass over the folder `folderFd` opens: keeps the
// `limits.oldFilesKept` first-ranked old files of `log` (a name and its
// ".gz" twin count as one) and deletes the rest, then deletes kept ones
// whose stamp is before `now` less `limits.oldFileMaxAge`.
//
// Ranking: newest stamp first, except that every stamp later than `now`
// plus `limits.futureStampTolerance` (far ahead) ranks below every other.
// Such a file was rotated while the clock was set ahead (a set-back date,
// a restored virtual machine, a bad clock battery); ranked by its stamp it
// would push out every file the agent writes until the clock catches up.
// A stamp at most the tolerance ahead (the clock stepped back a little, as
// a time server does) ranks by its stamp, so the file rotated just before
// the step stays the newest. Among themselves far stamps rank newest
// first. So a far-stamped file stays while fewer than `limits.oldFilesKept`
// names rank above it, and goes (lowest stamp first) at the first pass
// that finds that many there: all of them once that many other files
// exist. A stamp the clock has come within the tolerance of ranks by its
// stamp again; the age limit never removes a stamp in the future.
//
// Works relative to `folderFd` only (a folder swapped in at the folder's
// name afterwards plays no part), and only ever deletes plain files whose
// names parse as old names of `log`, never what a link leads to. Ignores
// errors; a failed allocation throws std::bad_alloc and leaves nothing
// open.
void pruneOldLogFiles(int folderFd, const LogFileName& log, Env::TimePoint now, const LogSettings& limits);

// Runs prune passes on a thread of its own, started at the first request.
// A request made while another is still waiting adds nothing (but the
// folder to prune, which is the newest one asked for); one made during a
// pass queues exactly one more pass, so files rotated meanwhile are seen.
// Thread-safe.
class OldLogPruner {
 public:
  // REQUIRES: `env` outlives the pruner.
  OldLogPruner(Env& env, LogFileName log, const LogSettings& limits);
  // Stops the thread after its current pass.
  ~OldLogPruner();

  OldLogPruner(const OldLogPruner&) = delete;
  OldLogPruner& operator=(const OldLogPruner&) = delete;

  // Asks for a pass over the folder `folderFd` opens; the pruner keeps a
  // descriptor of its own for it, so the caller's may close at any time.
  // False when no descriptor or no thread could be had: the request is
  // then dropped, and the caller should ask again later.
  bool request(int folderFd);

  // Blocks until no pass is running or waiting.
  void waitUntilIdle();

 private:
  void run();

  Env& env_;
  const LogFileName log_;
  const LogSettings limits_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  UniqueFd pendingFolder_;  // the folder of the waiting pass
  std::thread thread_;
};

}  // namespace dorvane
