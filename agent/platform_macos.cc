// macOS 12 and later.
#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <mach/mach_time.h>
#include <poll.h>
#include <sys/event.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "errno_text.h"
#include "md5.h"
#include "platform.h"

namespace dorvane {
namespace {

bool setFlag(int fd, int getCommand, int setCommand, int flag) {
  int flags = ::fcntl(fd, getCommand);
  return flags >= 0 && ((flags & flag) == flag || ::fcntl(fd, setCommand, flags | flag) == 0);
}

using std::chrono::nanoseconds;

// mach_continuous_time counts ticks of the timebase: numer/denom
// nanoseconds each (1/1 on Intel, 125/3 on Apple silicon). Divided first,
// so that no product overflows.
nanoseconds ticksToNanoseconds(uint64_t ticks) {
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t info{};
    if (::mach_timebase_info(&info) != KERN_SUCCESS || info.numer == 0 || info.denom == 0) info = {1, 1};
    return info;
  }();
  const uint64_t whole = ticks / timebase.denom, rest = ticks % timebase.denom;
  return nanoseconds(static_cast<int64_t>(whole * timebase.numer + rest * timebase.numer / timebase.denom));
}

// The longest single wait. Callers wait again when it ends; this keeps any
// deadline, however far, within what the timer takes.
constexpr nanoseconds kLongestWait = std::chrono::hours(24);

// Where no kqueue can be had (descriptors exhausted): a time-out that, as
// every plain one here, stops while the machine sleeps, so a wait that
// falls due in sleep ends that much after wake. Never a loop: a whole
// sleep, or one poll.
bool waitWithoutTimer(nanoseconds left, int watched) {
  if (watched < 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec pause{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
    ::nanosleep(&pause, nullptr);  // a signal ends it early: the caller waits again
    return false;
  }
  pollfd entry{watched, POLLIN, 0};
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Anything poll reports (POLLIN, POLLHUP, POLLERR, POLLNVAL) is for the
  // caller's read to find out.
  return ::poll(&entry, 1, static_cast<int>(milliseconds)) > 0;
}

}  // namespace

// No pipe2 here: the flag takes an fcntl per end. (The spawn closes every
// other descriptor in the child anyway; this keeps the ends from a child
// started some other way.)
bool openCloseOnExecPipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  if (setFlag(fds[0], F_GETFD, F_SETFD, FD_CLOEXEC) && setFlag(fds[1], F_GETFD, F_SETFD, FD_CLOEXEC)) return true;
  readEnd->reset();
  writeEnd->reset();
  return false;
}

// No SOCK_CLOEXEC or SOCK_NONBLOCK here: two fcntl calls instead.
UniqueFd openSocket(int family, int type, int protocol, std::string* error) {
  UniqueFd fd(::socket(family, type, protocol));
  if (!fd) {
    *error = "socket: " + errnoText(errno);
    return fd;
  }
  if (!setFlag(fd.get(), F_GETFD, F_SETFD, FD_CLOEXEC) || !setFlag(fd.get(), F_GETFL, F_SETFL, O_NONBLOCK)) {
    *error = "fcntl: " + errnoText(errno);
    fd.reset();
  }
  return fd;
}

// What Apple documents for this is the socket option; MSG_NOSIGNAL is in
// the headers but not documented for send.
void keepSigpipeFromSocket(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

ssize_t sendWithoutSigpipe(int fd, const char* data, size_t size) { return ::send(fd, data, size, 0); }

short spawnFlagsClosingOtherDescriptors() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

// The flag above does it all.
bool addClosingOtherDescriptors(posix_spawn_file_actions_t*) { return true; }

// The spawn closes inherited descriptors by itself.
void keepInheritedDescriptorsFromChildren() {}

// macOS's allocator keeps no per-thread arenas.
void shareOneMallocArena() {}

nanoseconds continuousClockNow() { return ticksToNanoseconds(::mach_continuous_time()); }

// One kqueue per wait, with a one-shot timer on the continuous clock
// (NOTE_MACH_CONTINUOUS_TIME: an interval that "continues to tick across
// sleep", sys/event.h) and, when asked, `watched`, both registered and
// waited for in one kevent call. The interval runs from now, a few
// microseconds after `left` was read: the wait ends that much late, never
// early. A kqueue needs no close-on-exec: no child ever has it (fork leaves
// kqueues out of the child, and the spawn closes every descriptor above 2).
bool waitForDeadlineOrReadable(nanoseconds deadline, int watched) {
  const nanoseconds left = std::min(deadline - continuousClockNow(), kLongestWait);
  if (left <= nanoseconds::zero()) return false;
  const UniqueFd queue(::kqueue());
  if (!queue) return waitWithoutTimer(left, watched);
  struct kevent changes[2];
  int count = 0;
  EV_SET(&changes[count++], 0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_NSECONDS | NOTE_MACH_CONTINUOUS_TIME,
         static_cast<intptr_t>(left.count()), nullptr);
  if (watched >= 0) EV_SET(&changes[count++], static_cast<uintptr_t>(watched), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  struct kevent events[2];
  const int ready = ::kevent(queue.get(), changes, count, events, 2, nullptr);
  if (ready < 0) {
    // A signal: the caller looks at the clock and waits again. Anything
    // else would come back at once on every try: wait without the timer.
    return errno == EINTR ? false : waitWithoutTimer(left, watched);
  }
  bool readable = false;
  for (int i = 0; i < ready; ++i) {
    const bool refused = (events[i].flags & EV_ERROR) != 0 && events[i].data != 0;
    if (events[i].filter == EVFILT_READ) {
      // A descriptor the kernel refuses to watch is, as poll would say,
      // ready: the caller's read finds what is wrong with it.
      readable = true;
    } else if (refused) {
      return waitWithoutTimer(left, watched);
    }
  }
  return readable;
}

// arc4random_uniform(3): "a single 32-bit value, uniformly distributed but
// less than upper_bound", without the bias of a remainder. In Apple's Libc
// (gen/FreeBSD/arc4random.c) it is corecrypto's ccrng_uniform over the
// process's ccrng(), which the kernel's entropy seeds; it returns no error
// (libc ends the process only where no generator can be had at all, which
// the rest of libSystem could not do without either).
std::optional<uint32_t> freshRandomBelow(uint32_t bound) { return ::arc4random_uniform(bound); }

// CommonCrypto, part of libSystem: no library to link or load.
Md5Digest md5(std::string_view bytes) {
  Md5Digest digest{};
  // CC_MD5 is marked deprecated as a warning against using MD5 for security;
  // here it only names a user, so the warning does not apply.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  CC_MD5(bytes.data(), static_cast<CC_LONG>(bytes.size()), digest.data());
#pragma clang diagnostic pop
  return digest;
}

}  // namespace dorvane
