#pragma once

namespace drav {

// Whether reaping our children belongs to someone else: we run as pid 1
// (a container's init must reap everything) or the process already had a
// SIGCHLD handler when it started. Recorded once, first thing in main and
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
