#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"
#include "unique_fd.h"

extern char** environ;

namespace dorvane {
namespace {

// An ignored disposition survives exec. The agent ignores SIGPIPE, and a
// pipeline stage that inherited that would see EPIPE errors instead of
// ending quietly when its reader quits early. Handlers need no reset (exec
// drops them), so giving the child the default action for these is enough.
constexpr int kDefaultedSignals[] = {
    SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGCHLD,
    SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ,
};

// Read into a buffer on the stack: the probe prints a few hundred bytes, and
// a heap buffer the size of a pipe would be cleared and dirtied every cycle.
constexpr size_t kReadChunk = 16 * 1024;

// Both ends of one pipe.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Moves `fd` above the standard descriptors. An end that landed on 0, 1 or
// 2 (the agent's own were closed) would be clobbered by the child's
// redirections before it was duplicated.
bool moveAboveStandardDescriptors(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return fd.valid();
}

bool openPipe(Pipe& pipe) {
  return openCloseOnExecPipe(&pipe.readEnd, &pipe.writeEnd) && moveAboveStandardDescriptors(pipe.readEnd) &&
         moveAboveStandardDescriptors(pipe.writeEnd);
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ready = posix_spawn_file_actions_init(&actions) == 0;
  ~FileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  bool ready = posix_spawnattr_init(&attributes) == 0;
  ~SpawnAttributes() {
    if (ready) posix_spawnattr_destroy(&attributes);
  }
};

bool setUpRedirections(FileActions& files, const Pipe& out, const Pipe& err) {
  if (!files.ready ||
      posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&files.actions, out.writeEnd.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&files.actions, err.writeEnd.get(), STDERR_FILENO) != 0) {
    return false;
  }
  return addClosingOtherDescriptors(&files.actions);
}

bool setUpSignals(SpawnAttributes& spawn) {
  if (!spawn.ready) return false;
  sigset_t defaulted;
  sigemptyset(&defaulted);
  for (int number : kDefaultedSignals) sigaddset(&defaulted, number);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | spawnFlagsClosingOtherDescriptors();
  return posix_spawnattr_setsigdefault(&spawn.attributes, &defaulted) == 0 &&
         posix_spawnattr_setsigmask(&spawn.attributes, &unblocked) == 0 &&
         posix_spawnattr_setflags(&spawn.attributes, flags) == 0;
}

// A started child that is reaped, at the latest, when this goes out of
// scope. The pipes must be closed before that, or a child still writing
// would never end.
struct Child {
  pid_t pid = -1;

  // Waits for the child to end; returns false when its status is lost.
  bool reap(int& status) {
    if (pid < 0) return false;
    pid_t done;
    do {
      done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid = -1;
    return done > 0;
  }

  ~Child() {
    int ignored;
    reap(ignored);
  }
};

// Reads both pipes until both reach end of file. Keeps all of standard
// output; standard error is read and dropped, so the child never stalls on
// it.
void drain(const Pipe& out, const Pipe& err, ProcessResult& result) {
  char buffer[kReadChunk];
  pollfd fds[2] = {{out.readEnd.get(), POLLIN, 0}, {err.readEnd.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // Our caller closes the pipes, so the child cannot hang on them.
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      if (i == 0) result.output.append(buffer, static_cast<size_t>(n));
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult result;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Child child;  // declared before the pipes, so destroyed after them
  Pipe out;
  Pipe err;
  if (!openPipe(out) || !openPipe(err)) return result;
  FileActions files;
  SpawnAttributes spawn;
  if (!setUpRedirections(files, out, err) || !setUpSignals(spawn)) return result;

  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &files.actions, &spawn.attributes, argv.data(), environ) != 0) {
    return result;
  }
  child.pid = pid;
  result.started = true;

  // Only the child may hold the write ends, or we would never see EOF.
  out.writeEnd.reset();
  err.writeEnd.reset();
  drain(out, err, result);
  out.readEnd.reset();
  err.readEnd.reset();

  int status = 0;
  if (child.reap(status) && WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace dorvane
