#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Whether the spawn itself can close every descriptor above 2 in the child,
// so that one left open without close-on-exec (by the launcher, a library,
// another thread) never reaches the probe.
#if defined(__APPLE__)
#define DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS 1  // POSIX_SPAWN_CLOEXEC_DEFAULT
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS 1  // posix_spawn_file_actions_addclosefrom_np
#else
#define DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS 0
#endif

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of one pipe, closed when they go out of scope.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  ~Pipe() {
    closeFd(readEnd);
    closeFd(writeEnd);
  }
};

// Makes `fd` close-on-exec (unless it was born so) and moves it above the
// standard descriptors. An end that landed on 0, 1 or 2 (the agent's own
// were closed) would be clobbered by the child's redirections before it was
// duplicated.
bool prepareEnd(int& fd, bool bornCloseOnExec) {
  if (fd > STDERR_FILENO) {
    if (bornCloseOnExec) return true;
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  fd = moved;
  return moved >= 0;
}

bool openPipe(Pipe& pipe) {
  int fds[2];
#if defined(__linux__)
  // Close-on-exec at birth: no fcntl round trips per end, every run.
  constexpr bool kBornCloseOnExec = true;
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  constexpr bool kBornCloseOnExec = false;
  if (::pipe(fds) != 0) return false;
#endif
  pipe.readEnd = fds[0];
  pipe.writeEnd = fds[1];
  return prepareEnd(pipe.readEnd, kBornCloseOnExec) && prepareEnd(pipe.writeEnd, kBornCloseOnExec);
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
      posix_spawn_file_actions_adddup2(&files.actions, out.writeEnd, STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&files.actions, err.writeEnd, STDERR_FILENO) != 0) {
    return false;
  }
#if DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS && !defined(__APPLE__)
  return posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1) == 0;
#else
  return true;
#endif
}

bool setUpSignals(SpawnAttributes& spawn) {
  if (!spawn.ready) return false;
  sigset_t defaulted;
  sigemptyset(&defaulted);
  for (int number : kDefaultedSignals) sigaddset(&defaulted, number);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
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
// output and the first kErrorOutputLimit bytes of standard error; the rest
// of standard error is read and dropped so the child never stalls on it.
void drain(Pipe& out, Pipe& err, ProcessResult& result) {
  char buffer[kReadChunk];
  pollfd fds[2] = {{out.readEnd, POLLIN, 0}, {err.readEnd, POLLIN, 0}};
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
      size_t length = static_cast<size_t>(n);
      if (i == 0) {
        result.output.append(buffer, length);
      } else {
        size_t room = ProcessResult::kErrorOutputLimit - result.errorOutput.size();
        result.errorOutput.append(buffer, std::min(length, room));
      }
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
  closeFd(out.writeEnd);
  closeFd(err.writeEnd);
  drain(out, err, result);
  closeFd(out.readEnd);
  closeFd(err.readEnd);

  int status = 0;
  if (child.reap(status) && WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

void keepInheritedDescriptorsFromChildren() {
#if !DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS
  // Only descriptors below the limit can be open; a huge limit is not
  // walked to its end, as no launcher leaves that many behind.
  constexpr rlim_t kHighestLooked = 65536;
  struct rlimit limit;
  rlim_t end = kHighestLooked;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
  for (int fd = STDERR_FILENO + 1; static_cast<rlim_t>(fd) < end; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
#endif
}

}  // namespace dorvane
