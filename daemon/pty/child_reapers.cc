#include "daemon/pty/child_reapers.h"

#include <signal.h>
#include <unistd.h>

#include "daemon/pty/unix_pty_interop.h"

#include <atomic>
#include <mutex>

namespace drav {

namespace {

std::once_flag capture_once;
std::atomic<bool> reaped_elsewhere{false};

// A handler may reap any child; with SIGCHLD ignored the kernel reaps them
// itself; a disposition we cannot read may be either.
bool SigchldNotDefault() { return SigChldHandler() != 0; }

}  // namespace

void ChildReapers::Capture() {
  std::call_once(capture_once, [] {
    reaped_elsewhere.store(getpid() == 1 || SigchldNotDefault(), std::memory_order_release);
  });
}

bool ChildReapers::ReapedElsewhere() { return reaped_elsewhere.load(std::memory_order_acquire); }

}  // namespace drav
