// Puts the process into the state the agent relies on, whatever the program
// that started it left behind: launchers (a service manager, a shell script,
// an admin's terminal) pass on descriptors, signal dispositions, a signal
// mask and resource limits, and some of those would silently break the
// agent.
#pragma once

namespace dorvane {

// What it sets, each for a fault seen under careless launchers:
//  - standard input, output and error that are closed get the null device,
//    so that no later descriptor takes their numbers (with standard output
//    closed, a socket took its place and log lines went out on it);
//  - no signal blocked (a blocked SIGTERM would make the agent ignore the
//    stop request of the service manager);
//  - SIGCHLD at its default action (ignored, the system reaps the probe's
//    shell itself and its exit status is lost);
//  - SIGTERM at its default action (a wrapper's `trap '' TERM` made the
//    agent outlive the service manager's stop request). SIGHUP and SIGINT
//    stay as inherited: `nohup` relies on an ignored SIGHUP;
//  - SIGPIPE and SIGXFSZ ignored: a reader that went away or a file-size
//    limit costs a write (EPIPE, EFBIG), not the process. The process runner
//    gives children the default actions back;
// and descriptors the launcher left open reach no child. Where the memory
// allocator gives each thread an arena of its own (glibc), all threads share
// one.
// REQUIRES: called first thing in main, before any thread is started (the
// signal mask is per thread and new threads inherit it).
void setUpProcess();

}  // namespace dorvane
