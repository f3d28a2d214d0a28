#include "daemon/acp/acp_reconnect_support.h"

#include <signal.h>

#include <cerrno>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"

namespace drav {

AcpPidRecordCallbacks AcpPidRecordCallbacks::Default() {
  return {[](pid_t) -> Result<void> {
            return Error::Make(reason::kInvalidOperation,
                               "ACP reconnect: PID recorder not yet wired (crash raced launch registration).");
          },
          [] {}};
}

AcpProcessTreeProbe AcpProcessTreeProbe::Default() {
  AcpProcessTreeProbe probe;
  probe.descendants = [](pid_t pid) -> std::vector<std::pair<pid_t, std::string>> {
    if (pid <= 0) return {};
    const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
    if (!token) return {};
    return ProcessTree::Descendants(pid, *token);
  };
  probe.kill = [](pid_t pid, std::string_view token) { ProcessTree::Kill(pid, token); };
  probe.is_alive = [](pid_t pid, std::string_view token) {
    if (pid <= 0) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    return ProcessStartToken::Matches(pid, token).value_or(true);
  };
  return probe;
}

}  // namespace drav
