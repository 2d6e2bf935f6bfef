// macOS 12 and later.
#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "errno_text.h"
#include "md5.h"
#include "platform.h"

namespace dorvane {
namespace {

bool setFlag(int fd, int getCommand, int setCommand, int flag) {
  int flags = ::fcntl(fd, getCommand);
  return flags >= 0 && ((flags & flag) == flag || ::fcntl(fd, setCommand, flags | flag) == 0);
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
UniqueFd openStreamSocket(int family, std::string* error) {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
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
