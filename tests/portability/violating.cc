// Fixture for the portability guard: every line marked "flagged" below must
// be reported, and no other. Mentions in comments like this one
// (MSG_NOSIGNAL, /proc/self) never count.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>

/* A block comment naming MSG_NOSIGNAL and
   "/proc/self/exe" spans lines without counting. */

const char* kSelf = "/proc/self/exe";  // flagged
const char* kBoot = "/sys/class/net";  // flagged
const char* kShared = "/dev/shm/dorvane";  // flagged
std::string kListing = "ls /proc/1/fd";  // flagged: anywhere in a literal

int sendFlags() { return MSG_NOSIGNAL; }  // flagged

#if defined(__APPLE__)
int appleFlags() { return MSG_NOSIGNAL; }  // flagged: macOS compiles this
#elif defined(__linux__)
int linuxFlags() { return MSG_NOSIGNAL; }
#else
int otherFlags() { return MSG_NOSIGNAL; }  // macOS took the first branch
#endif

#if defined(__linux__)
const char* linuxOnly = "/proc/self/fd";
#elif defined(_WIN32)
const char* windowsOnly = "/proc/self/fd";
#else
const char* everyOther = "/proc/self/fd";  // flagged: macOS lands here
#endif

#ifdef HAVE_PROC
const char* kStat = "/proc/stat";  // flagged: an unknown feature macro may hold on macOS
#endif

#if defined(__linux__) || defined(__APPLE__)
int both() { return MSG_NOSIGNAL; }  // flagged: true on macOS too
#endif

#if defined(__linux__) && defined(HAVE_SHM)
const char* kShm = "/dev/shm";
#endif

#ifndef __APPLE__
int more() { return MSG_NOSIGNAL; }
#else
#if defined(__linux__)
int nested() { return MSG_NOSIGNAL; }
#else
int nestedOther() { return MSG_NOSIGNAL; }  // flagged: inner #else of a Linux test
#endif
#endif

#if 0
const char* disabled = "/proc/self/maps";
#endif

#define SPREAD_OVER_LINES \
    MSG_NOSIGNAL  // flagged (each line of a continued one is reported as itself)
int notAMatch_MSG_NOSIGNALx = 0;
const char* kProcessing = "/processing";
const char* kSystem = "/system/lib";
const char* kEtc = "/etc/proc";
// SO_NOSIGPIPE only ever appears in comments or off-macOS:
#if defined(__linux__)
int noSigPipe = SO_NOSIGPIPE;
#endif
