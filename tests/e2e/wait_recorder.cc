// Preloaded into the agent by the end-to-end tests, ahead of libfaketime:
// writes down every wait a process asks the system for, as asked (before
// libfaketime shortens it), and hands the call on unchanged. What the
// agent asks for does not depend on how busy the machine is, so the tests
// can hold it exactly.
//
// One line per call, appended to the file named by WAIT_RECORDER_FILE
// (nothing is written without it):
//   <pid> sleep <seconds>.<nanoseconds, 9 digits>   nanosleep, relative clock_nanosleep
//   <pid> timer <seconds>.<nanoseconds, 9 digits>   timerfd_settime, relative (the agent's
//                                                   wait between cycles arms one)
//   <pid> poll <milliseconds>                       poll
// Children inherit the preload and write their own lines under their own
// process id; readers pick the process they mean.
//
// CLOCK_BOOTTIME under a speed-up. libfaketime 0.9.10, run as the tests
// run it (FAKETIME "+0 x<speed>" with FAKETIME_DONT_FAKE_MONOTONIC=1, so
// that the monotonic clock the report's budget runs on keeps real time),
// shortens relative timerfd_settime and poll time-outs but leaves
// CLOCK_BOOTTIME readings at real speed: a 60 s timer then ends after 6 s
// of a clock that has moved on by 6 s. (It handles timers set at a point
// on the clock worse: one at a real reading plus 10 s had not fired 20 s
// of faked time later.) So when FAKETIME asks for a speed-up, this runs
// CLOCK_BOOTTIME at that speed, from the process's first reading on: the
// agent's continuous clock and its timers then agree, as its wall clock
// and sleeps do under libfaketime.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>


namespace {

int recordFd = -1;
double speed = 1;  // of CLOCK_BOOTTIME, from FAKETIME's "x<speed>"

__attribute__((constructor)) void openRecord() {
  const char* path = ::getenv("WAIT_RECORDER_FILE");
  if (path != nullptr) recordFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const char* faketime = ::getenv("FAKETIME");
  const char* factor = faketime != nullptr ? ::strchr(faketime, 'x') : nullptr;
  if (factor != nullptr && ::atof(factor + 1) > 0) speed = ::atof(factor + 1);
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

using Nanoseconds = long long;

Nanoseconds nanoseconds(const timespec& time) { return time.tv_sec * 1000000000LL + time.tv_nsec; }
timespec timespecOf(Nanoseconds count) { return timespec{count / 1000000000LL, count % 1000000000LL}; }

Nanoseconds realBootTime() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_BOOTTIME, &now);
  return nanoseconds(now);
}

// The real reading the sped-up clock starts from (the first one asked for).
Nanoseconds bootTimeOrigin() {
  static const Nanoseconds origin = realBootTime();
  return origin;
}

Nanoseconds fakeFromReal(Nanoseconds real) {
  return bootTimeOrigin() + static_cast<Nanoseconds>(static_cast<double>(real - bootTimeOrigin()) * speed);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* now) {
  static const auto real = next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  if (clock != CLOCK_BOOTTIME || speed == 1) return real(clock, now);
  *now = timespecOf(fakeFromReal(realBootTime()));
  return 0;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  static const auto real = next<int (*)(int, int, const struct itimerspec*, struct itimerspec*)>("timerfd_settime");
  if (value != nullptr && (flags & TFD_TIMER_ABSTIME) == 0) {
    record("%ld timer %lld.%09ld\n", static_cast<long long>(value->it_value.tv_sec), value->it_value.tv_nsec);
  }
  return real(fd, flags, value, old);
}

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
