#pragma once

// What the loopback permission bridge asks of a vendor's policy seam: a
// tool call that a hook posted, decided by the session's approval policy
// (and, for an action no rule covers, the server's policy judge), and the
// note of a refused call that the judge hears of next time.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/policy_records.h"
#include "core/json/values.h"
#include "core/policy/permission_refusal_ledger.h"
#include "core/policy/policy_engine.h"
#include "core/policy/policy_snapshot.h"

namespace drav {

// One tool call as a permission hook posted it.
struct ClaudeHostedPermissionCall {
  std::string session_id;  // canonical
  std::string agent_id;
  std::string tool_name;
  std::optional<json::JsonElement> tool_input;
  std::string cwd;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> transcript_path;
  bool operator==(const ClaudeHostedPermissionCall&) const = default;
};

// kNone: the judge was asked and passed the call through to the person.
struct ClaudeHostedPolicyResult {
  PolicyOutcome outcome = PolicyOutcome::kNone;
  PolicyDecisionEventV1 event;
  bool operator==(const ClaudeHostedPolicyResult&) const = default;
};

class IHostedPolicySeam {
 public:
  virtual ~IHostedPolicySeam() = default;
  // None: the policy has nothing to say. An error: the call could not be
  // evaluated (the caller takes the human lane). `unattended` evaluates
  // restrictions only.
  virtual boost::asio::awaitable<Result<std::optional<ClaudeHostedPolicyResult>>> EvaluateAsync(
      ClaudeHostedPermissionCall call, const PolicySnapshot& snapshot, PermissionRefusalLedger& ledger,
      bool unattended, CancelToken cancel) = 0;
  // Notes a refused call in `ledger`.
  virtual void RecordRefusal(PermissionRefusalLedger& ledger, const ClaudeHostedPermissionCall& call) = 0;
};

}  // namespace drav
