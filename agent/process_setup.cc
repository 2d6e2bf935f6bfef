#include "process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform.h"

namespace dorvane {
namespace {

void giveClosedStandardDescriptorsTheNullDevice() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    // The lower ones are open by now, so the lowest free number is `fd`.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

void setUpProcess() {
  shareOneMallocArena();
  giveClosedStandardDescriptorsTheNullDevice();

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  keepInheritedDescriptorsFromChildren();
}

}  // namespace dorvane
