// Fixture for the portability guard (tools/ci/05-portability.sh): passes,
// and uses both of the Mac's seams. Comments may name anything: /proc,
// MSG_NOSIGNAL, #if defined(__linux__).
#include <spawn.h>
#include <sys/socket.h>

#if defined(NDEBUG)
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

void keepSigpipeFromSocket(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

short spawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

const char* kProcessing = "/processing";  // not /proc
