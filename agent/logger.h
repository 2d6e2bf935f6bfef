// The process-wide line logger.
//
// Every message becomes one line: local date and time, a blank, the message,
// and a line feed unless the message already ends with one:
//   "2026/12/15 22:46:01 main, Found uname = alice\n"
// Each line reaches the destination in a single write, under one lock, so
// lines from different threads never interleave. The clock and destination
// can be replaced at any time; a line that cannot be written is lost,
// silently.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "env.h"

namespace dorvane {

// Where finished lines go: a stream, a rotating file, a test buffer.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one complete line. Errors are the sink's own business.
  virtual void writeLine(std::string_view line) = 0;
};

// Writes each line to a file descriptor it does not own (stdout, stderr),
// whole or not at all past the point where the descriptor stopped taking
// it: a short write goes on with the rest, and a non-blocking descriptor
// that is full (EAGAIN) is waited on (poll) until it takes more, so no line
// is torn by a slow reader. A write that takes nothing (returns 0) or fails
// loses the rest of the line, at once: nothing is tried again in a loop.
class FdSink final : public LineSink {
 public:
  // The call that writes: ::write in the agent; tests hand in fakes.
  using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);

  explicit FdSink(int fd, WriteCall write = ::write) : fd_(fd), write_(write) {}
  void writeLine(std::string_view line) override;

 private:
  int fd_;
  WriteCall write_;
};

// Formats `message` as a log line stamped with `when` in local time.
std::string formatLogLine(Env::TimePoint when, std::string_view message);

class Logger {
 public:
  // A logger that drops every line until it is attached.
  Logger() = default;
  Logger(Env& clock, std::shared_ptr<LineSink> destination);

  void log(std::string_view message);

  // Lines from now on are stamped with `clock` and go to `destination`.
  // REQUIRES: `clock` outlives the logger or the next attach.
  void attach(Env& clock, std::shared_ptr<LineSink> destination);

  // Lines from now on are dropped.
  void detach();

  // The logger the whole agent writes through. agentMain attaches it at
  // start-up; until then it drops lines.
  static Logger& process();

 private:
  std::mutex mutex_;
  Env* clock_ = nullptr;
  std::shared_ptr<LineSink> destination_;
};

// Shorthand for Logger::process().log(message).
void logLine(std::string_view message);

}  // namespace dorvane
