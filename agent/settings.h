// Every value built into the agent, in one place. The agent reads no
// configuration file and no environment variable: agentMain builds one
// Settings and hands each unit the part it needs. Tests build their own,
// changing only what they look at (designated initializers keep the rest).
//
// The build-time values (server host, version, banner addresses) come from
// the generated build_config.h: the CMake cache and the project version.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "build_config.h"

namespace dorvane {

// The login-history probe: `shell -c pipeline`.
struct ProbeSettings {
  std::string_view shell = "/bin/bash";
  std::string_view pipeline = "/usr/bin/last | /usr/bin/grep console | /usr/bin/grep still | /usr/bin/tail -20";
  // Whose is the screen when several users are logged in at once: macOS
  // gives this device to the user at the screen, and to root at the login
  // window.
  std::string_view consoleDevice = "/dev/console";
};

// Where the report goes and how long it may take.
struct ReportSettings {
  std::string_view serverHost = build::kServerHost;
  int serverPort = 19002;
  // For the name look-up and the connection together.
  std::chrono::milliseconds budget = std::chrono::seconds(2);
  // For the write once connected; only bounds the agent's wait.
  std::chrono::milliseconds sendLimit = std::chrono::seconds(10);
  // Look-ups the system's resolver may leave unanswered before the agent
  // stops starting new ones (each holds a thread until it returns).
  int maxUnansweredLookups = 4;
};

// The waits between poll cycles.
struct PollSettings {
  std::chrono::seconds waitAfterReport{60};  // the report's connection was made
  std::chrono::seconds waitOtherwise{15};    // nobody found, or not delivered
  // A change of the routable addresses ends the wait early, after a settle
  // drawn at random between these (a new lease's routes and IPv6 duplicate
  // address detection come just after the address; and machines that
  // change together spread their reports).
  std::chrono::milliseconds settleMin{1000};
  std::chrono::milliseconds settleMax{3000};
  // A look at the addresses that left out an IPv6 address still being
  // checked for duplicates (tentative) judges nothing: the wait waits for
  // news that the check is over (one to three probes a second apart, from
  // the address's coming), at most this long from that look; then it
  // judges without the address (a check that never ends: a link without
  // carrier keeps it tentative).
  std::chrono::milliseconds addressCheckWaitMax{5000};
  // At most one early cycle in this long.
  std::chrono::seconds earlyCycleSpacing{15};
  // After a cycle whose moment many machines may have shared, the wait
  // after a delivered report is drawn at random from this up to
  // waitAfterReport, so that machines in step spread over the minute
  // (report_schedule.h).
  std::chrono::seconds spreadWaitMin{1};
  // A wait that ends more than this past its deadline slept through it
  // (or the process was stopped), and so woke with whoever woke then.
  std::chrono::seconds overdueAfter{5};
};

// The log file beside the program.
struct LogSettings {
  std::string_view fileInBase = "log/dorvane.log";  // relative to the base folder
  uint64_t sizeLimit = 1048576;                     // bytes per file, never exceeded
  int oldFilesKept = 3;
  std::chrono::hours oldFileMaxAge{28 * 24};
  // An old file's stamp up to this far ahead of the clock (the clock
  // stepped back a little, as a time server does) ranks by its stamp like
  // any other; one further ahead (rotated while the clock was set wrong)
  // ranks below every other, so it cannot push out what is written since.
  std::chrono::hours futureStampTolerance{24};
  mode_t folderMode = 0744;   // for folders the writer creates
  mode_t newFileMode = 0644;  // for a log file with no predecessor to copy
  // How often the open file is checked to still be the one under the log
  // file's name; between checks lines go to the open file unexamined.
  std::chrono::seconds identityCheckInterval{1};
  // How long a line waits for the lock on the file that another writer
  // holds, tried again every lockRetryPause (> 0); then it goes out
  // unlocked.
  std::chrono::milliseconds lockWait{1000};
  std::chrono::milliseconds lockRetryPause{1};
  // Tries one line gets when another writer rotates or creates the file
  // between the writer's look and its lock; a few settle any such race.
  int writeRounds = 4;
  // Names tried for an old file, a millisecond apart, when the first is
  // taken (rotations within one millisecond).
  int oldNameAttempts = 1000;
};

// What "-vx" prints.
struct BannerSettings {
  std::string_view product = "Dorvane";
  std::string_view version = build::kVersion;
  std::string_view company = "Kestrow";
  std::string_view homepage = build::kHomepage;
  std::string_view contact = build::kContact;
};

struct Settings {
  ProbeSettings probe;
  ReportSettings report;
  PollSettings poll;
  LogSettings log;
  BannerSettings banner;
};

}  // namespace dorvane
