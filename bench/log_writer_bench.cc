// Lines per second through the agent's rotating log writer, beside the same
// lines through spdlog's rotating file sink (1 MiB files, 3 kept), to real
// files in a fresh temporary folder.
//
// Each workload comes in two forms:
//   append   - appends to a file that never fills: every 10,000 lines (about
//              1 MB, under the 1 MiB limit) the timer stops, the file is
//              removed and a new writer opens a fresh one with its first line.
//   rotating - one writer for the whole run; the file rotates every ~10,485
//              lines and old files are pruned, all of it timed.
// The writer makes one write(2) per line by design, so each line is in the
// file the moment it is logged. spdlog buffers in stdio unless flushed; it
// runs both ways here: "buffered" (its default) and "flush_each_line" (one
// write per line, like ours). A bare write(2) loop gives the floor for one
// write per line.
#include <benchmark/benchmark.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "env.h"
#include "rotating_log_writer.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kLineBytes = 100;  // line feed included
constexpr int kLinesPerFreshFile = 10000;
constexpr size_t kSpdlogMaxSize = 1048576;
constexpr size_t kSpdlogMaxFiles = 3;

// A log-like line of kLineBytes, ending in a line feed.
std::string sampleLine() {
  std::string line = "2026/12/15 22:46:01 sendUname, uname = alice / 6384e2b2184bcbf58eccf10ca7a6563c ";
  line.resize(kLineBytes - 1, 'x');
  line.push_back('\n');
  return line;
}

// A temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "dorvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void reportThroughput(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLineBytes));
}

// --- The agent's writer.

void BM_RotatingLogWriter_Append(benchmark::State& state) {
  ScratchFolder scratch;
  const std::string path = scratch.file("log/dorvane.log");
  const std::string line = sampleLine();
  dorvane::PosixEnv env;
  std::unique_ptr<dorvane::RotatingLogWriter> writer;
  int linesInFile = kLinesPerFreshFile;
  for (auto _ : state) {
    if (linesInFile == kLinesPerFreshFile) {
      state.PauseTiming();
      writer.reset();
      fs::remove(path);
      writer = std::make_unique<dorvane::RotatingLogWriter>(env, path, dorvane::LogSettings{});
      writer->writeLine(line);
      if (!fs::exists(path)) state.SkipWithError("cannot open the log file");
      writer->waitForPruneIdle();
      linesInFile = 1;
      state.ResumeTiming();
    }
    writer->writeLine(line);
    ++linesInFile;
  }
  reportThroughput(state);
}

void BM_RotatingLogWriter_Rotating(benchmark::State& state) {
  ScratchFolder scratch;
  const std::string line = sampleLine();
  dorvane::PosixEnv env;
  dorvane::RotatingLogWriter writer(env, scratch.file("log/dorvane.log"), dorvane::LogSettings{});
  for (auto _ : state) writer.writeLine(line);
  writer.waitForPruneIdle();
  reportThroughput(state);
}

// --- The floor for one write(2) per line: a bare append-only descriptor,
// no lock, no size check, no rotation.

void BM_BareWriteCall_Append(benchmark::State& state) {
  ScratchFolder scratch;
  const std::string path = scratch.file("dorvane.log");
  const std::string line = sampleLine();
  int fd = -1;
  int linesInFile = kLinesPerFreshFile;
  for (auto _ : state) {
    if (linesInFile == kLinesPerFreshFile) {
      state.PauseTiming();
      if (fd >= 0) ::close(fd);
      fs::remove(path);
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) state.SkipWithError("cannot open the file");
      linesInFile = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ++linesInFile;
  }
  if (fd >= 0) ::close(fd);
  reportThroughput(state);
}

// --- spdlog's rotating file sink, fed the same lines (its "%v" pattern adds
// the line feed back).

spdlog::details::log_msg spdlogMessage(const std::string& line) {
  return spdlog::details::log_msg(spdlog::source_loc{}, "bench", spdlog::level::info,
                                  std::string_view(line.data(), line.size() - 1));
}

std::unique_ptr<spdlog::sinks::rotating_file_sink_mt> spdlogSink(const std::string& path) {
  auto sink = std::make_unique<spdlog::sinks::rotating_file_sink_mt>(path, kSpdlogMaxSize, kSpdlogMaxFiles);
  sink->set_pattern("%v");
  return sink;
}

void BM_SpdlogRotatingSink_Append(benchmark::State& state, bool flushEachLine) {
  ScratchFolder scratch;
  const std::string path = scratch.file("log/dorvane.log");
  const std::string line = sampleLine();
  const auto message = spdlogMessage(line);
  std::unique_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
  int linesInFile = kLinesPerFreshFile;
  for (auto _ : state) {
    if (linesInFile == kLinesPerFreshFile) {
      state.PauseTiming();
      sink.reset();
      fs::remove(path);
      sink = spdlogSink(path);
      sink->log(message);
      sink->flush();
      linesInFile = 1;
      state.ResumeTiming();
    }
    sink->log(message);
    if (flushEachLine) sink->flush();
    ++linesInFile;
  }
  reportThroughput(state);
}

void BM_SpdlogRotatingSink_Rotating(benchmark::State& state, bool flushEachLine) {
  ScratchFolder scratch;
  const std::string line = sampleLine();
  const auto message = spdlogMessage(line);
  auto sink = spdlogSink(scratch.file("log/dorvane.log"));
  for (auto _ : state) {
    sink->log(message);
    if (flushEachLine) sink->flush();
  }
  reportThroughput(state);
}

}  // namespace

BENCHMARK(BM_RotatingLogWriter_Append);
BENCHMARK(BM_BareWriteCall_Append);
BENCHMARK_CAPTURE(BM_SpdlogRotatingSink_Append, buffered, false);
BENCHMARK_CAPTURE(BM_SpdlogRotatingSink_Append, flush_each_line, true);
BENCHMARK(BM_RotatingLogWriter_Rotating);
BENCHMARK_CAPTURE(BM_SpdlogRotatingSink_Rotating, buffered, false);
BENCHMARK_CAPTURE(BM_SpdlogRotatingSink_Rotating, flush_each_line, true);

BENCHMARK_MAIN();
