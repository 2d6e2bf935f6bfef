// Linux (glibc; musl builds too, without the malloc arena setting).
#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// libcrypto, linked statically (see agent/CMakeLists.txt).
Md5Digest md5(std::string_view bytes) {
  Md5Digest digest{};
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::chrono::nanoseconds continuousClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Placeholder until the timer on CLOCK_BOOTTIME: a poll whose time-out does
// not count suspend.
bool waitForDeadlineOrReadable(std::chrono::nanoseconds deadline, int watched) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - continuousClockNow());
  if (left.count() <= 0) return false;
  pollfd entry{watched, POLLIN, 0};
  int ready = ::poll(&entry, watched >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
  return ready > 0 && (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace dorvane
