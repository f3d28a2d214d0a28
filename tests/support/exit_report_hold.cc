#include "tests/support/exit_report_hold.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>

namespace drav::testing_support {

ExitReportHold::ExitReportHold(pid_t pid) : pid_(pid) {
  // Seized, not attached: the tracee is not stopped, and an exec it makes is
  // not reported with a SIGTRAP.
  seized_ = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
  if (!seized_) error_ = errno;
}

ExitReportHold::~ExitReportHold() {
  if (seized_ && !released_ && Died()) Release();
}

bool ExitReportHold::Died() const {
  if (!seized_) return false;
  siginfo_t info{};
  // WNOWAIT: looking does not pass the end on.
  for (;;) {
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    if (rc < 0 && errno == EINTR) continue;
    return rc == 0 && info.si_pid == pid_;
  }
}

void ExitReportHold::Release() {
  if (!seized_ || released_) return;
  released_ = true;
  // The tracer's wait on a zombie it does not parent only detaches it: the
  // kernel then reports the end to the real parent, which reaps it.
  while (::waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
  }
}

}  // namespace drav::testing_support
