// Fixture for the portability guard: Linux-only names kept inside branches
// that macOS never compiles, and the macOS seam the agent relies on.
#include <sys/socket.h>
#include <unistd.h>
#include <string>

#if defined(__APPLE__)
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

#if defined(__linux__)
const char* kSelf = "/proc/self/exe";
#elif defined(__APPLE__)
const char* kSelf = nullptr;  // the Mac asks _NSGetExecutablePath instead
#endif

#if !defined(__APPLE__)
int makeSocket() { return socket(AF_INET, SOCK_STREAM, 0); }
#else
int makeSocket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return fd;
}
#endif

#ifdef __linux__
#if defined(SOMETHING_ELSE)
const char* kShm = "/dev/shm/x";
#endif
#endif

#if defined(__linux__) && defined(MAYBE)
const char* kSys = "/sys/class/net";
#endif

std::string procText = "processing";  // "/process" is not "/proc"
int kSendFlagsUsed = kSendFlags;
