#include "daemon/acp/acp_reconnect_support.h"

#include <signal.h>

#include <cerrno>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"

namespace drav {

Result<void> UnwiredAcpPidRecord::Record(pid_t) {
  return Error::Make(ErrorReason::kInvalidOperation, std::string(kMessage));
}

std::vector<std::pair<pid_t, std::string>> SystemAcpProcessTree::Descendants(pid_t pid) const {
  if (pid <= 0) return {};
  const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
  if (!token) return {};
  return ProcessTree::Descendants(pid, *token);
}

void SystemAcpProcessTree::Kill(pid_t pid, std::string_view token) const { ProcessTree::Kill(pid, token); }

bool SystemAcpProcessTree::IsAlive(pid_t pid, std::string_view token) const {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return ProcessStartToken::Matches(pid, token).value_or(true);
}

}  // namespace drav
