#include <signal.h>

#include <string_view>
#include <vector>

#include "core/process/heap_memory.h"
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
  // Before any thread allocates.
  drav::BoundHeap();
  // Before anything of ours can install a SIGCHLD handler.
  drav::ChildReapers::Capture();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return drav::Run(args);
}
