#include "logger.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace dorvane {

namespace {

// Waits until `fd` takes more bytes. False when it never will (or poll
// itself fails): the caller then gives the line up.
bool waitUntilWritable(int fd) {
  pollfd watched = {fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, -1);
    if (ready > 0) return (watched.revents & POLLOUT) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void FdSink::writeLine(std::string_view line) {
  // One write call per line as a rule; a short write (a pipe under
  // pressure), an interrupted call or a full non-blocking descriptor makes
  // us go on with what is left. Every round either moves on through the
  // line or waits in poll for the descriptor: none spins.
  while (!line.empty()) {
    const ssize_t n = write_(fd_, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd_)) {
      continue;
    } else {
      return;  // took nothing (0), or failed for good: the rest is lost
    }
  }
}

std::string formatLogLine(Env::TimePoint when, std::string_view message) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  // to_time_t may round up; the stamp shows the second the moment lies in.
  if (std::chrono::system_clock::from_time_t(seconds) > when) --seconds;
  // macOS's C library looks at the system's time zone again at every
  // conversion; glibc's localtime_r never does. tzset makes it: with no TZ
  // set it costs one stat of /etc/localtime, and rereads the zone only
  // when that changed (an admin or the time-zone setting switched zones).
  ::tzset();
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32];
  int stampLen = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(stampLen) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(stampLen));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

Logger::Logger(Env& clock, std::shared_ptr<LineSink> destination)
    : clock_(&clock), destination_(std::move(destination)) {}

void Logger::log(std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clock_ == nullptr || !destination_) return;
  destination_->writeLine(formatLogLine(clock_->now(), message));
}

void Logger::attach(Env& clock, std::shared_ptr<LineSink> destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = &clock;
  destination_ = std::move(destination);
}

void Logger::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = nullptr;
  destination_.reset();
}

Logger& Logger::process() {
  // Never destroyed, so lines logged late in the process still have a home.
  static Logger* logger = new Logger;
  return *logger;
}

void logLine(std::string_view message) { Logger::process().log(message); }

}  // namespace dorvane
