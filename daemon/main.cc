#include <signal.h>

#include <string_view>
#include <vector>

#include "core/process/heap_memory.h"
#include "core/process/reparented_children.h"
#include "daemon/host/daemon_lifecycle.h"
#include "daemon/host/daemon_runner.h"
#include "daemon/pty/child_reapers.h"

int main(int argc, char** argv) {
  // Before anything else: a stop signal from here on is held until its
  // handler is in (see HoldStopSignalsUntilHandled).
  drav::HoldStopSignalsUntilHandled();
  // A write to a pipe or socket whose reader has gone (standard error of a
  // shell that closed, an exited child's standard input) must fail with
  // EPIPE, not end the daemon. Children get default handling back when
  // they are spawned.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread allocates, and before start-up makes the process
  // non-dumpable (the page map it opens is root's from then on).
  drav::BoundHeap();
  // Before anything of ours can install a SIGCHLD handler.
  drav::ChildReapers::Capture();
  // Before the first child: orphans of our children are adopted by us, not
  // by the init process, so that a run can still find and end them once
  // their parent is gone (a failure is logged by the reaper's service).
  if (!drav::ChildReapers::ReapedElsewhere()) (void)drav::ReparentedChildren::Adopt();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return drav::Run(args);
}
