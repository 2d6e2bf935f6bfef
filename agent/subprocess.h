// Runs a program to completion and collects what it prints.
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

#include <cstddef>
#include <string>
#include <vector>

namespace dorvane {

struct ProcessResult {
  bool started = false;         // false: the program could not be started
  bool exited = false;          // true: ended by exit(), not by a signal
  int exitStatus = -1;          // the exit status when `exited`
  std::string output;           // all of standard output
  std::string errorOutput;      // the first kErrorOutputLimit bytes of stderr

  static constexpr size_t kErrorOutputLimit = 64 * 1024;

  bool succeeded() const { return started && exited && exitStatus == 0; }
};

// Starts `program` (an absolute path, not searched for) with `args` as
// argv[1..]; argv[0] is `program`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args);

// Makes sure descriptors this process inherited without close-on-exec never
// reach a child. Where runProcess closes every descriptor above 2 in the
// child by itself (macOS, glibc 2.34 and later) there is nothing to do;
// elsewhere this marks the inherited ones close-on-exec, once.
// REQUIRES: called at start-up, before the process opens descriptors of its
// own that are meant to be inherited (it opens none).
void keepInheritedDescriptorsFromChildren();

}  // namespace dorvane
