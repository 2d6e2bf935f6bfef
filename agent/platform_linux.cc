// Linux (glibc; musl builds too, without the malloc arena setting).
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The one-shot MD5() is marked deprecated in OpenSSL 3 in favour of EVP,
// but EVP's first use loads the provider machinery: over a megabyte of
// resident memory for the sake of one digest per poll cycle.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "errno_text.h"
#include "md5.h"
#include "platform.h"

// posix_spawn_file_actions_addclosefrom_np came with glibc 2.34.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS 1
#else
#define DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS 0
#endif

namespace dorvane {

// Close-on-exec at birth: no fcntl round trips per end, every run.
bool openCloseOnExecPipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return true;
}

// Both flags at birth: no fcntl round trips, every cycle.
UniqueFd openSocket(int family, int type, int protocol, std::string* error) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) *error = "socket: " + errnoText(errno);
  return fd;
}

// Linux has no per-socket option; every send asks (MSG_NOSIGNAL).
void keepSigpipeFromSocket(int) {}

ssize_t sendWithoutSigpipe(int fd, const char* data, size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

// Closing is a file action here, not a flag.
short spawnFlagsClosingOtherDescriptors() { return 0; }

bool addClosingOtherDescriptors(posix_spawn_file_actions_t* actions) {
#if DORVANE_SPAWN_CLOSES_OTHER_DESCRIPTORS
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1) == 0;
#else
  (void)actions;
  return true;
#endif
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

void shareOneMallocArena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {

// Fills `size` bytes from the kernel's random source without blocking:
// false when it is refused (ENOSYS: a kernel before 3.17, or a sandbox's
// filter; EPERM), not yet ready early in boot (EAGAIN), or anything else.
// Requests of up to 256 bytes come back whole once the source is ready
// (getrandom(2)); a signal may still cut one short, and is tried again a
// few times.
bool fillFromKernel(unsigned char* bytes, size_t size) {
  for (int interrupted = 0; size > 0;) {
    const ssize_t got = ::getrandom(bytes, size, GRND_NONBLOCK);
    if (got < 0) {
      if (errno == EINTR && ++interrupted < 4) continue;
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// 64 bits a draw, one system call. The lowest 2^64 mod `bound` values would
// make some results likelier than others; they are drawn again (fewer than
// 1 in 2^32 draws).
std::optional<uint32_t> freshRandomBelow(uint32_t bound) {
  const uint64_t skipped = (0 - uint64_t{bound}) % bound;
  uint64_t value = 0;
  do {
    if (!fillFromKernel(reinterpret_cast<unsigned char*>(&value), sizeof value)) return std::nullopt;
  } while (value < skipped);
  return static_cast<uint32_t>(value % bound);
}

// libcrypto, linked statically (see agent/CMakeLists.txt).
Md5Digest md5(std::string_view bytes) {
  Md5Digest digest{};
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

namespace {

// The calling thread's latest reading of the continuous clock, in
// nanoseconds; 0 before its first.
thread_local int64_t latestReading = 0;

}  // namespace

// CLOCK_BOOTTIME is CLOCK_MONOTONIC plus the time spent in suspend.
std::chrono::nanoseconds continuousClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::chrono::nanoseconds reading = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  latestReading = reading.count();
  return reading;
}

namespace {

// How long until `deadline`, from the caller's own latest reading of the
// clock (a fresh one when this thread has none): a wait is then exactly
// what the caller made of its reading, and begins at most the few
// microseconds since that reading late, never early.
std::chrono::nanoseconds timeUntil(std::chrono::nanoseconds deadline) {
  const std::chrono::nanoseconds from = latestReading != 0 ? std::chrono::nanoseconds(latestReading)
                                                           : continuousClockNow();
  return deadline - from;
}

timespec timespecOf(std::chrono::nanoseconds duration) {
  return timespec{static_cast<time_t>(duration.count() / 1000000000), static_cast<long>(duration.count() % 1000000000)};
}

bool readable(const pollfd& entry) { return (entry.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0; }

// Without a timer descriptor (the process is out of descriptors): sleeping
// alone still counts suspend; a poll's time-out does not, but still ends.
bool waitWithoutTimer(std::chrono::nanoseconds left, int watched) {
  if (watched < 0) {
    const timespec span = timespecOf(left);
    ::clock_nanosleep(CLOCK_BOOTTIME, 0, &span, nullptr);  // a signal: the caller looks again
    return false;
  }
  pollfd entry{watched, POLLIN, 0};
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
  return ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX))) > 0 && readable(entry);
}

}  // namespace

// One timer per wait, on the clock that counts suspend: a relative timer on
// CLOCK_BOOTTIME expires once that much boot time has passed, suspend
// included, so a wait that fell due in suspend ends at resume. The timer
// lives for this call only: nothing but the caller's descriptor is held
// between waits.
bool waitForDeadlineOrReadable(std::chrono::nanoseconds deadline, int watched) {
  const std::chrono::nanoseconds left = timeUntil(deadline);
  if (left.count() <= 0) return false;
  UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  itimerspec span{};
  span.it_value = timespecOf(left);
  if (!timer || ::timerfd_settime(timer.get(), 0, &span, nullptr) != 0) return waitWithoutTimer(left, watched);
  pollfd entries[2] = {{timer.get(), POLLIN, 0}, {watched, POLLIN, 0}};
  const int ready = ::poll(entries, watched >= 0 ? 2 : 1, -1);
  return ready > 0 && watched >= 0 && readable(entries[1]);
}

}  // namespace dorvane
