// Fixture for the portability guard: every line marked "flagged" below must
// be reported, and no other. Mentions in comments like this one (pipe2,
// MSG_NOSIGNAL, /proc/self) never count.
#include <fcntl.h>
#include <sys/epoll.h>  // flagged
#include <linux/limits.h>  // flagged
#include <sys/socket.h>
#include <unistd.h>

/* A block comment naming accept4 and
   SOCK_CLOEXEC spans lines without counting. */

int openPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }  // flagged

int makeSocket() {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // flagged
}

#if defined(__APPLE__)
int appleFlags() { return MSG_NOSIGNAL; }  // flagged: macOS compiles this
#elif defined(__linux__)
int linuxFlags() { return MSG_NOSIGNAL; }
#else
int otherFlags() { return MSG_NOSIGNAL; }  // macOS took the first branch
#endif

#if defined(__linux__)
int linuxOnly() { return accept4(0, nullptr, nullptr, 0); }
#elif defined(_WIN32)
int windowsOnly() { return accept4(0, nullptr, nullptr, 0); }
#else
int everyOther() { return accept4(0, nullptr, nullptr, 0); }  // flagged: macOS lands here
#endif

#ifdef HAVE_EVENTFD
int wake() { return eventfd(0, 0); }  // flagged: an unknown feature macro may hold on macOS
#endif

#if defined(__linux__) || defined(__APPLE__)
const char* kSelf = "/proc/self/exe";  // flagged: true on macOS too
#endif

#if defined(__linux__) && defined(HAVE_SIGNALFD)
int signals() { return signalfd(-1, nullptr, 0); }
#endif

#ifndef __APPLE__
int more() { return accept4(0, nullptr, nullptr, 0); }
#else
#if defined(__linux__)
int nested() { return inotify_init(); }
#else
int nestedOther() { return prctl(0); }  // flagged: inner #else of a Linux test
#endif
#endif

#if 0
int disabled() { return sendfile(0, 0, nullptr, 0); }
#endif

int sendIt(int fd) { return sendfile(fd, 0, nullptr, 0); }  // flagged
#define SPREAD_OVER_LINES \
    O_PATH  // flagged (each line of a continued one is reported as itself)
int notAMatch_pipe2x = 0;
int dup2Is_fine = dup2(0, 1);
// SO_NOSIGPIPE and CommonCrypto only ever appear in comments or off-macOS:
#if defined(__linux__)
#include <CommonCrypto/CommonDigest.h>
#else
int noSigPipe = SO_NOSIGPIPE;
#endif
