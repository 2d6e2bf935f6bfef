// The few calls in which the systems the agent runs on differ, each
// platform's in a file of its own: platform_macos.cc, platform_linux.cc,
// chosen by the build (agent/CMakeLists.txt). The rest of the agent is plain
// POSIX and has no platform #if. To port the agent to another POSIX system,
// add a platform_<system>.cc that defines everything declared here, and
// md5() of md5.h.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace dorvane {

// Descriptors: every one the agent opens is close-on-exec, so that none
// reaches the probe's child. Linux sets the flag at birth; elsewhere it
// takes an fcntl per descriptor.

// Opens a pipe whose two ends are both close-on-exec. Returns false (with
// errno set) when it could not; the ends are then left invalid.
// REQUIRES: readEnd and writeEnd are non-null.
bool openCloseOnExecPipe(UniqueFd* readEnd, UniqueFd* writeEnd);

// Opens a socket (socket(2)'s family, type and protocol) that is
// close-on-exec and non-blocking. On failure returns an invalid UniqueFd
// and sets `*error` to the failed call and its cause, e.g.
// "socket: Too many open files".
// REQUIRES: error != nullptr.
UniqueFd openSocket(int family, int type, int protocol, std::string* error);

// openSocket for a stream socket of `family`.
inline UniqueFd openStreamSocket(int family, std::string* error) { return openSocket(family, SOCK_STREAM, 0, error); }

// SIGPIPE: a write to a socket whose peer has gone must fail with EPIPE,
// not raise the signal, whatever the process does with SIGPIPE. Linux asks
// per send (MSG_NOSIGNAL); macOS documents a socket option instead
// (SO_NOSIGPIPE), which covers every later write on that socket.

// Makes writes on the socket `fd` unable to raise SIGPIPE, where the
// platform does that per socket; elsewhere does nothing.
// REQUIRES: called on each socket before its first sendWithoutSigpipe.
void keepSigpipeFromSocket(int fd);

// send() on a socket, returning what send returns, without SIGPIPE.
// REQUIRES: keepSigpipeFromSocket(fd) was called.
ssize_t sendWithoutSigpipe(int fd, const char* data, size_t size);

// Spawning: a descriptor left open without close-on-exec (by the launcher,
// a library, another thread) must never reach a child. macOS's spawn closes
// the others itself given a flag, glibc 2.34 and later given a file action;
// anywhere else keepInheritedDescriptorsFromChildren marks the inherited
// ones close-on-exec at start-up (the agent's own are so from birth).

// Flags to add to a spawn's attributes so that the child gets no
// descriptors above 2 besides those the file actions give it; 0 where the
// platform has no such flag.
short spawnFlagsClosingOtherDescriptors();

// Adds to `actions` the file action that closes every descriptor above 2
// in the child, where the platform has one; elsewhere adds nothing. Returns
// false when adding failed.
// REQUIRES: `actions` is initialised, and holds no action meant to leave a
// descriptor above 2 open in the child (this one would close it).
bool addClosingOtherDescriptors(posix_spawn_file_actions_t* actions);

// Makes sure descriptors this process inherited without close-on-exec
// never reach a child: where the spawn above closes them by itself there is
// nothing to do; elsewhere this marks the inherited ones close-on-exec,
// once.
// REQUIRES: called at start-up, before the process opens descriptors of its
// own that are meant to be inherited (it opens none).
void keepInheritedDescriptorsFromChildren();

// Memory: glibc gives each thread that allocates an arena of its own, and
// each arena keeps dirty pages of its own. The agent's threads allocate a
// few hundred bytes per cycle, seldom at the same time, so one arena does
// for all. Other allocators (macOS's) keep no per-thread arenas; there this
// does nothing.
// REQUIRES: called before any thread is started.
void shareOneMallocArena();

// Waiting: the waits between cycles must count time the machine spends
// asleep, so that a wait that fell due during sleep ends at wake. Plain
// sleeps and poll time-outs do not: on macOS they run on a clock that stops
// in sleep (mach_absolute_time), on Linux on CLOCK_MONOTONIC, which stops in
// suspend. Linux has CLOCK_BOOTTIME (and timerfd on it); macOS has
// mach_continuous_time (and kqueue timers with NOTE_MACH_CONTINUOUS_TIME).

// The continuous clock (Env::continuousNow): counts sleep, never set.
std::chrono::nanoseconds continuousClockNow();

// Env::waitUntil on the real system: a timer on the continuous clock waited
// for together with `watched` (when >= 0). Returns true when `watched` is
// readable. May return early; where no timer can be made (descriptors
// exhausted) it falls back to a wait that may not count sleep. May measure
// the time left from the calling thread's latest continuousClockNow() (the
// wait then ends that long after the deadline at most, never before), so
// callers read the clock just before they wait.
bool waitForDeadlineOrReadable(std::chrono::nanoseconds deadline, int watched);

// Randomness: each draw is taken from the system's source afresh, so that
// copies of a running process (a virtual machine's snapshot restored on
// many machines, a fork) draw apart. macOS's libc has arc4random_uniform,
// which cannot fail; Linux has the getrandom system call, which a sandbox
// may refuse and which has nothing to give early in boot.

// Env::systemRandomBelow on the real system: a number drawn evenly from
// [0, bound), or nothing when the system's source cannot give one now.
// Never blocks.
// REQUIRES: bound > 0.
std::optional<uint32_t> freshRandomBelow(uint32_t bound);

}  // namespace dorvane
