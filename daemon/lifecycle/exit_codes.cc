/*
 * Maps how the daemon ended to an exit code and a final reason: start-up refusals become 0 under a
 * supervisor, while a finished run takes the first cause that applies.
 */
#include "daemon/lifecycle/exit_codes.h"

namespace drav {

int LockRefusalExit(bool supervised) { return supervised ? kExitNormal : kExitLockHeld; }

int NameInUseExit(bool supervised) { return supervised ? kExitNormal : kExitNameInUse; }

int ExitCodeAfterRun(std::optional<int> body_code, bool supervised_restart, bool name_in_use) {
  if (body_code) return *body_code;
  if (supervised_restart) return kExitSupervisedRestart;
  if (name_in_use) return kExitNameInUse;
  return kExitNormal;
}

std::string ExitReason(const std::optional<std::string>& stop_reason, bool supervised_restart) {
  // Tested first, so a recorded stop reason does not hide the restart.
  if (supervised_restart) return "restarting after an update; its supervisor starts the new binary";
  if (stop_reason) return *stop_reason;
  return "the host stopped without a recorded stop request";
}

}  // namespace drav
