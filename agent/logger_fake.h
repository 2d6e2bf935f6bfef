// What the tests put behind the process-wide logger: a sink that keeps
// every line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "env_fake.h"
#include "logger.h"

namespace dorvane::testing {

// Collects the lines of the process-wide logger while it lives, stamped by
// a clock of its own; afterwards the logger drops lines again.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { Logger::process().attach(clock_, sink_); }
  ~LogCapture() { Logger::process().detach(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->lines;
  }
  // The lines without their date and time stamp (the first two fields).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      size_t first = line.find(' ');
      size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      out.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return out;
  }

 private:
  struct Sink final : LineSink {
    void writeLine(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  FakeEnv clock_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace dorvane::testing
