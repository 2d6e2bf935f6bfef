// Fixture for the portability guard (tools/ci/05-portability.sh): every
// line marked "flagged" below must be reported, and no other. Mentions in
// comments like this one (MSG_NOSIGNAL, /proc/self, #if defined(__APPLE__),
// SO_NOSIGPIPE) never count.
#include <sys/socket.h>

#if defined(__APPLE__)  // flagged
#endif
#ifdef __linux__  // flagged
#endif
#  if !defined(__GLIBC__) || __GLIBC_MINOR__ < 34  // flagged: spaces, and the version too
#elif defined(_WIN32)  // flagged
#endif
#ifndef __MACH__  // flagged
#endif
#if TARGET_OS_OSX  // flagged
#endif
#if defined(NDEBUG)
#endif
#define IS_APPLE __APPLE__

int sendFlags() { return MSG_NOSIGNAL; }  // flagged
const char* kSelf = "/proc/self/exe";  // flagged
const char* kNet = "/sys/class/net";  // flagged
const char* kShared = "/dev/shm/dorvane";  // flagged
const char* kListing = "ls /proc";  // flagged: anywhere in a literal
int notAMatch_MSG_NOSIGNALx = 0;
const char* kProcessing = "/processing";
const char* kSystem = "/system/lib";
const char* kEtc = "/etc/proc";
const char* kDotted = "./proc";
