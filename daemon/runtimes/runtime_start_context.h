#pragma once

// Everything a launch hands a vendor's runtime factory and, through it, the
// terminal launchers of Claude Code and Codex, as one immutable value
// (RuntimeStartContext). Collaborators built elsewhere (the worktree, the
// account, the policy snapshot, the transcript journal, the input log, ...)
// travel as shared handles: two contexts are equal when they hold the same
// ones.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/local_frame.h"
#include "core/json/values.h"

namespace drav {

struct WorktreeInfo;
class LaunchIdentity;
class AgentActivityClock;
struct PolicySnapshot;
class TranscriptJournal;
class IAcpPersistenceProbe;
struct ResolvedAccount;
struct ReviewLaunchPlan;
class InputLog;

enum class RuntimeStartReason {
  // A runtime refused to take an input ("ACP runtime is terminal; this input
  // was not queued."). Only this refusal fails an input's admission.
  kInputNotAdmitted,
};
constexpr std::string_view ReasonText(RuntimeStartReason reason) {
  switch (reason) {
    case RuntimeStartReason::kInputNotAdmitted:
      return "input_not_admitted";
  }
  return {};
}

// The MCP servers a launch hands its vendor beside the tool's own.
struct McpServerSet {
  std::vector<AcpMcpServerSpec> servers;
  bool operator==(const McpServerSet&) const = default;
};

struct RuntimeStartContext {
  std::optional<std::string> agent_id;
  std::optional<std::string> vendor;
  std::optional<std::string> source_repo_path;
  std::shared_ptr<const WorktreeInfo> worktree;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::vector<std::string>> tools;
  bool is_review = false;
  bool is_review_flow = false;
  std::optional<ReviewLaunchInfo> review;
  // A pull-request review's plan, which the terminal factory builds from
  // `review` before its launcher runs.
  std::shared_ptr<const ReviewLaunchPlan> review_launch;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<std::string> server_url;
  std::optional<std::string> daemon_bridge_url;
  std::optional<std::string> brindaval_path;
  std::optional<std::vector<std::string>> mcp_allowlist;
  WorkLocation work = WorkLocation::kBorrowedCwd;
  std::optional<std::string> daemon_id;
  std::optional<std::string> daemon_epoch;
  std::optional<std::string> daemon_name;
  std::shared_ptr<const McpServerSet> mcp_servers;
  bool is_borrowed_snapshot = false;
  std::optional<std::string> review_context_capability_url;
  std::optional<std::string> flow_result_capability_url;
  bool requires_brokered_result_delivery = false;
  std::optional<std::string> dropped_model_pick;
  std::optional<CodexLaunchPosture> codex_posture;
  std::shared_ptr<const LaunchIdentity> launch_identity;
  std::shared_ptr<AgentActivityClock> activity_clock;
  std::optional<std::string> acp_permission_preset;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> permission_mode;
  std::shared_ptr<const PolicySnapshot> policy_snapshot;
  std::shared_ptr<TranscriptJournal> journal;
  std::optional<std::string> flow_role;
  bool is_private = false;
  std::optional<std::string> pinned_session_id;
  std::optional<std::string> requested_transport;
  std::optional<std::string> expected_runtime_transport;
  // Optional: none means the policy judge is asked without the turns the
  // transcript declared persisted.
  std::shared_ptr<IAcpPersistenceProbe> persistence_probe;
  std::shared_ptr<const ResolvedAccount> account;
  std::shared_ptr<InputLog> input_log;
  std::optional<json::Guid> launch_dispatch_id;

  bool operator==(const RuntimeStartContext&) const = default;

  // A copy with `change` applied: the one way to derive a context (factories
  // add MCP servers, a launch identity or a review plan; a launcher is asked
  // again without the prompt it would have put on the command line).
  template <typename Change>
  RuntimeStartContext With(Change&& change) const {
    RuntimeStartContext copy = *this;
    change(copy);
    return copy;
  }
};

// "RuntimeStartContext { AgentId = a1, Vendor = claude, ... }".
std::ostream& operator<<(std::ostream& out, const RuntimeStartContext& context);

using EnvironmentMap = std::map<std::string, std::string>;

// The session variables of a harness the daemon itself may run inside; a
// hosted child must not inherit them.
class InheritedHarnessSessions {
 public:
  static constexpr std::string_view kNames[] = {"CLAUDE_CODE_SESSION_ID", "DRAV_SESSION_ID", "CODEX_THREAD_ID"};
  static void Remove(EnvironmentMap& environment);
};

// The two-stage answer to a dispatched input: the admission (refused at once
// when the runtime would not take the input) whose value is the write, which
// may still be running.
using InputWrite = Completion<Done>;
using InputAdmissionResult = Result<std::optional<InputWrite>>;

class InputAdmission {
 public:
  // No write: admitted with none. A write that already failed with the
  // runtime's input_not_admitted refusal: that refusal. Anything else,
  // including a write that failed otherwise: admitted with the write, whose
  // failure shows when it is awaited.
  static InputAdmissionResult Of(std::optional<InputWrite> write);
};

}  // namespace drav
