// What the end-to-end tests need around the real agent: private
// namespaces, a scripted login history, a report listener on loopback and
// a handle on the running agent. Linux only, and root only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Moves this process into private mount and network namespaces with the
// loopback interface up. Returns an empty string on success, else why the
// end-to-end tests cannot run here.
std::string enterPrivateNamespaces();

// A scratch folder with a scripted /usr/bin/last and an /etc/hosts that
// maps the built-in server name to 127.0.0.1, both bind-mounted in place.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();

  // What the next runs of `last` print, and the status they end with.
  void setLoginHistory(const std::string& text, int exitStatus = 0);
  // `last` prints `text`, then kills the shell running the pipeline.
  void setLoginHistoryKillingTheShell(const std::string& text);

  // While held, `last` waits before printing anything.
  void holdLoginHistory();
  void releaseLoginHistory();
  // How many times `last` has been run so far.
  int loginHistoryRuns() const;

  // Copies the agent binary to <dir>/<subdir>/dorvane; returns that path.
  std::string installAgent(const std::string& subdir);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> mounts_;
};

// Accepts connections on 127.0.0.1:port and keeps what each one sent.
class ReportListener {
 public:
  explicit ReportListener(int port = 19002);
  ~ReportListener();

  std::vector<std::string> reports();
  bool waitForReports(size_t count, std::chrono::milliseconds timeout);

 private:
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

struct AgentOptions {
  std::string program;                 // path to exec; a bare name is looked up in `path`
  std::vector<std::string> argv;       // argv[0] included
  std::string workingDirectory = {};   // empty: the sandbox folder
  std::string path = {};               // PATH for the agent; empty: unchanged
  bool removeWorkingDirectory = false; // rmdir the working directory before exec
};

// The agent running as a child of the test, killed and reaped at the end.
class AgentProcess {
 public:
  AgentProcess(const Sandbox& sandbox, AgentOptions options);
  ~AgentProcess();

  std::string standardOutput() const;
  std::string standardError() const;
  bool running();
  // Waits for the process to end; its exit status, or -1 on time-out or
  // when it did not exit normally.
  int waitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_;
  std::string errPath_;
};

std::string readFile(const std::string& path);
bool pathExists(const std::string& path);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The lines of `text` (without their line feeds) that contain `needle`.
std::vector<std::string> linesContaining(const std::string& text, const std::string& needle);

}  // namespace e2e
