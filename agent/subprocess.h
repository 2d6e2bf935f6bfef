// Runs a program to completion and collects what it prints on standard
// output; what it prints on standard error is read and dropped.
//
// The child gets the null device as standard input, inherits the
// environment and working directory, and none of the caller's descriptors
// (besides 0, 1 and 2). Every signal starts unblocked and SIGPIPE (with the
// other standard signals) at its default action, whatever the caller
// ignores. Both output pipes are drained together, so a child that writes
// any amount to either never blocks on us, and the child is always reaped
// before runProcess returns, also when memory for the output runs out and
// std::bad_alloc is thrown (the only exception). There is no time limit.
//
// REQUIRES: SIGCHLD is not ignored (setUpProcess sees to it): the system
// would then reap the child itself and its exit status would be lost (the
// run would count as failed).
#pragma once

#include <string>
#include <vector>

namespace dorvane {

struct ProcessResult {
  bool started = false;         // false: the program could not be started
  bool exited = false;          // true: ended by exit(), not by a signal
  int exitStatus = -1;          // the exit status when `exited`
  std::string output;           // all of standard output

  bool succeeded() const { return started && exited && exitStatus == 0; }
};

// Starts `program` (an absolute path, not searched for) with `args` as
// argv[1..]; argv[0] is `program`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace dorvane
