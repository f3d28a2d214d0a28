#pragma once

// What the permission surface of a hosted agent needs of the daemon's
// permission prompt broker and permission decision log, which live further
// up (daemon/permissions) and implement these.

#include <optional>
#include <string>
#include <string_view>

#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/relay_records.h"
#include "core/control/decision_records.h"
#include "core/control/permission_messages.h"

namespace drav {

// How a registered prompt was settled.
struct PermissionSettlement {
  std::string outcome;  // "allow", "deny", "withdrawn", ...
  std::string source;   // "app", "server", "timeout", "agent_gone", ...
  // A JSON `true` in apply_permissions asks to remember an approval.
  PermissionDecision decision;
  bool operator==(const PermissionSettlement&) const = default;
};

class IPermissionPromptBroker {
 public:
  virtual ~IPermissionPromptBroker() = default;
  // Shows the prompt to the local approval interfaces; the completion is
  // set by the first settlement. Fails for a request id already pending.
  virtual Result<Completion<PermissionSettlement>> Register(PermissionPendingDto prompt,
                                                            std::optional<std::string> subagent_id) = 0;
  // False when no prompt of that id is pending any more.
  virtual bool TrySettle(std::string_view request_id, PermissionDecision decision, std::string outcome,
                         std::string source) = 0;
  // Ties the server's request id to a pending prompt and announces it again.
  virtual bool TryCorrelate(std::string_view request_id, std::string server_request_id) = 0;
};

class IPermissionDecisionLog {
 public:
  virtual ~IPermissionDecisionLog() = default;
  // Never fails: a line that cannot be written is only logged.
  virtual void Record(const PermissionDecisionRecord& record) = 0;
};

}  // namespace drav
