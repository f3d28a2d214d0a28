#pragma once

namespace drav {

// Whether reaping our children belongs to someone else: we run as pid 1
// (a container's init must reap everything) or SIGCHLD was not at its
// default when the process started: a handler may reap any child, and with
// SIGCHLD ignored the kernel reaps children itself (that disposition
// survives exec, so a parent can hand it to us). Recorded once, first thing in main and
// before any handler of ours is installed, so later code cannot mistake its own handler
// for a foreign one.
class ChildReapers {
 public:
  // Records the answer the first time; later calls change nothing.
  static void Capture();
  // The recorded answer; false when Capture never ran.
  static bool ReapedElsewhere();
};

}  // namespace drav
