// Fixture for the portability guard: Linux-only calls kept inside branches
// that macOS never compiles, and the macOS seams the agent relies on.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

#if defined(__APPLE__)
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

#if defined(__linux__)
#include <sys/epoll.h>
int openPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }
const char* kSelf = "/proc/self/exe";
#elif defined(__APPLE__)
int openPipe(int fds[2]) {
  if (pipe(fds) != 0) return -1;
  return fcntl(fds[0], F_DUPFD_CLOEXEC, 3);  // F_DUPFD_CLOEXEC is POSIX
}
#endif

#if !defined(__APPLE__)
int makeSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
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
int wake() { return eventfd(0, 0); }
#endif
#endif

#if defined(__linux__) && defined(MAYBE)
int later() { return accept4(0, nullptr, nullptr, 0); }
#endif

std::string procText = "processing";  // "/process" is not "/proc"
int kSendFlagsUsed = kSendFlags;
