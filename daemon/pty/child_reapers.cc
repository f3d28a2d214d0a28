#include "daemon/pty/child_reapers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace drav {

namespace {

std::once_flag capture_once;
std::atomic<bool> reaped_elsewhere{false};

bool ForeignSigchldHandler() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  if (current.sa_flags & SA_SIGINFO) return current.sa_sigaction != nullptr;
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

}  // namespace

void ChildReapers::Capture() {
  std::call_once(capture_once, [] {
    reaped_elsewhere.store(getpid() == 1 || ForeignSigchldHandler(), std::memory_order_release);
  });
}

bool ChildReapers::ReapedElsewhere() { return reaped_elsewhere.load(std::memory_order_acquire); }

}  // namespace drav
