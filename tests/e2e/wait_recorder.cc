// Preloaded into the agent by the end-to-end tests, ahead of libfaketime:
// writes down every sleep and poll time-out a process asks the system for,
// as asked (before libfaketime shortens it), and hands the call on
// unchanged. What the agent asks for does not depend on how busy the
// machine is, so the tests can hold it exactly.
//
// One line per call, appended to the file named by WAIT_RECORDER_FILE
// (nothing is written without it):
//   <pid> sleep <seconds>.<nanoseconds, 9 digits>   nanosleep, relative clock_nanosleep
//   <pid> poll <milliseconds>                       poll
// Children inherit the preload and write their own lines under their own
// process id; readers pick the process they mean.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

int recordFd = -1;

__attribute__((constructor)) void openRecord() {
  const char* path = ::getenv("WAIT_RECORDER_FILE");
  if (path != nullptr) recordFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// One write per line: appends from several threads and processes do not mix.
template <typename... Args>
void record(const char* format, Args... args) {
  if (recordFd < 0) return;
  char line[96];
  int length = ::snprintf(line, sizeof line, format, static_cast<long>(::getpid()), args...);
  if (length > 0 && static_cast<size_t>(length) < sizeof line) {
    (void)!::write(recordFd, line, static_cast<size_t>(length));
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  static const auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  if (request != nullptr) record("%ld sleep %lld.%09ld\n", static_cast<long long>(request->tv_sec), request->tv_nsec);
  return real(request, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
  static const auto real =
      next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
  if (request != nullptr && (flags & TIMER_ABSTIME) == 0) {
    record("%ld sleep %lld.%09ld\n", static_cast<long long>(request->tv_sec), request->tv_nsec);
  }
  return real(clock, flags, request, remaining);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  record("%ld poll %d\n", timeout);
  return real(fds, count, timeout);
}

}  // extern "C"
