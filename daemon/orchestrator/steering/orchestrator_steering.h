#pragma once

// The records of steering a running agent: typed input and its outcome, the
// running compaction, reviewer reap candidates, and steering's settings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/agent_control_records.h"
#include "core/json/values.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/reaping/orchestrator_reaping.h"
#include "daemon/permissions/permission_hooks.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

class AgentInstance;

enum class InputDeliveryKind : int32_t { kDelivered = 0, kQuitRequested = 1, kDropped = 2 };

// What one delivery of typed input came to.
struct InputDeliveryOutcome {
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  // The runtime's write when it may still run after the delivery returned.
  std::optional<InputWrite> pending_write;
  InputDeliveryKind kind = InputDeliveryKind::kDelivered;

  static InputDeliveryOutcome Delivered() { return {}; }
  static InputDeliveryOutcome QuitRequested() { return {.kind = InputDeliveryKind::kQuitRequested}; }
  static InputDeliveryOutcome Drop(std::string reason, std::optional<std::string> detail = std::nullopt) {
    return {.reason = std::move(reason), .detail = std::move(detail), .kind = InputDeliveryKind::kDropped};
  }
};

// The three refusal texts of attachments, and the fetch failure detail
// ("attachment <id> unavailable: ...").
bool IsAttachmentDrop(std::string_view text);
// The reason the server is told: an attachment refusal's own text in place
// of "delivery_failed".
std::string ReportedDropReason(const InputDeliveryOutcome& outcome);

// The length of a file, or none when it cannot be examined; never fails.
std::optional<int64_t> TryFileLength(const std::string& path);

// The directory the agent works in: its worktree, else the directory it was
// launched in; none when neither is known.
std::optional<std::string> AgentWorktreePath(const AgentInstance& agent);

// A compaction asked of an agent's runtime, from its start until it is over.
class RunningCompaction {
 public:
  // `accepted`: the runtime's write of the request (none: already written).
  RunningCompaction(const Clock& clock, InputWrite accepted, std::optional<Completion<Done>> finished)
      : clock_(clock), accepted_(std::move(accepted)), finished_(std::move(finished)) {}
  bool IsOver(std::chrono::nanoseconds threshold) const;
  const InputWrite& Accepted() const { return accepted_; }
  // Called once the request was written: stamps the time, then the state.
  void NoteAccepted();

 private:
  const Clock& clock_;
  InputWrite accepted_;
  std::optional<Completion<Done>> finished_;
  std::atomic<int64_t> accepted_at_ns_{0};
  std::atomic<int32_t> state_{0};
};

// The configured limits of steering.
struct SteeringSettings {
  ReviewerReapLimits reap_limits;
  // The Codex app-server approval wait.
  std::chrono::seconds codex_approval_wait{45};
};

}  // namespace drav
