/*
 * Builds an agent's in-memory instance from its launch data and runtime roles, and supplies the
 * id, name and time helpers around it. The constructor moves the launch fields in; the title, stop
 * completion and snapshot gate are created on first use. Registration refusal and the transcript
 * state are settled through small methods that fix the order of writes or the atomic step, so
 * callers should go through them rather than set the fields directly.
 */
#include "daemon/orchestrator/agent_instance.h"

#include "core/recording/session_ids.h"
#include "core/store/agent_process_stores.h"
#include "daemon/orchestrator/handoff_outcome_store.h"

namespace drav {

bool IsActiveStatus(std::string_view status) {
  return status == agent_status::kStarting || status == agent_status::kRunning;
}

std::string LaunchKindName(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::kReview:
      return "Review";
    case LaunchKind::kReviewFlow:
      return "ReviewFlow";
    default:
      return "Default";
  }
}

json::DateTimeOffset ToDateTimeOffset(std::chrono::system_clock::time_point time) {
  // Whole microseconds first: a far date in nanoseconds would overflow.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  json::DateTimeOffset value;
  // A tick is 100 ns, hence ten per microsecond: one second after the epoch adds 10,000,000 ticks.
  // Anything finer than a microsecond is dropped.
  value.utc_ticks = json::DateTimeOffset::kUnixEpochTicks + micros * 10;
  return value;
}

bool IsValidAgentId(std::string_view agent_id) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names, and the character set
  // below admits no path separator. "a..b" passes.
  if (agent_id.empty() || agent_id.size() > 128 || agent_id.front() == '.') return false;
  for (const char c : agent_id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string AgentFileNames::For(std::optional<std::string_view> agent_id) {
  // A missing id gets the same stem as an empty one.
  return AgentFileStem(agent_id.value_or(std::string_view()));
}

std::string AgentWorkspaceNames::BorrowedSnapshot(std::string_view agent_id) {
  // substr keeps a shorter stem whole, so 16 is an upper limit.
  return "borrowed-" + AgentFileNames::For(agent_id).substr(0, 16);
}

std::string AgentWorkspaceNames::Scratch(std::string_view agent_id) {
  return "scratch-" + AgentFileNames::For(agent_id).substr(0, 16);
}

// The runtime parameter hides the member of that name, so the initializers read from the
// parameter. registration copies the executor before executor_ moves it away; members initialize
// in declaration order, so registration must stay declared first.
AgentInstance::AgentInstance(boost::asio::any_io_executor executor, Launch launch, HostedRuntimeRoles runtime)
    : id(std::move(launch.id)),
      prompt(std::move(launch.prompt)),
      effort(std::move(launch.effort)),
      repo_path(std::move(launch.repo_path)),
      vendor(std::move(launch.vendor)),
      runtime(std::move(runtime.runtime)),
      terminal(std::move(runtime.terminal)),
      transcript_source(std::move(runtime.transcript)),
      reap_gate(runtime.reap_gate),
      worktree(std::move(launch.worktree)),
      account(std::move(launch.account)),
      start_title(std::move(launch.start_title)),
      title_from_prompt(launch.title_from_prompt),
      model(std::move(launch.model)),
      kind(launch.kind),
      flow_run_id(std::move(launch.flow_run_id)),
      flow_role(std::move(launch.flow_role)),
      inactivity_bound_seconds(launch.inactivity_bound_seconds),
      requester_user_id(std::move(launch.requester_user_id)),
      requester_display(std::move(launch.requester_display)),
      permission_preset(std::move(launch.permission_preset)),
      bridged_since_start(launch.bridged_since_start),
      is_private(launch.is_private),
      registration(executor),
      work(launch.work),
      scratch_workspace(launch.scratch_workspace),
      executor_(std::move(executor)) {
  if (launch.handoff_source) {
    handoff_source = std::make_unique<const HandoffSourceContext>(std::move(*launch.handoff_source));
  }
}

// The first call fixes the title; later changes to start_title or prompt have no effect. An empty
// start title falls through to the prompt, and an empty result is cached too.
const std::string& AgentInstance::Title() {
  if (!title_) {
    if (start_title && !start_title->text.empty()) {
      title_ = start_title->text;
    } else if (title_from_prompt) {
      title_ = AgentStartTitle::Shorten(prompt).value_or(std::string());
    } else {
      title_ = std::string();
    }
  }
  return *title_;
}

// Compares canonical forms but returns the id as it was stored. If either id is absent or has no
// canonical form, the result is none.
std::optional<std::string> AgentInstance::AnnouncedResumedSessionId() const {
  if (!resumed_session_id) return std::nullopt;
  const auto resumed = SessionIds::Canonical(*resumed_session_id);
  const auto current = session_id ? SessionIds::Canonical(*session_id) : std::nullopt;
  if (resumed && current && *resumed == *current) return resumed_session_id;
  return std::nullopt;
}

bool AgentInstance::TryRefuseReopenedTranscript() {
  ReopenedTranscript expected = ReopenedTranscript::kPending;
  if (reopened_transcript.compare_exchange_strong(expected, ReopenedTranscript::kRefused)) return true;
  // A failed exchange loads the actual state into expected, so repeating a refusal also succeeds,
  // while any other settled state gives false.
  return expected == ReopenedTranscript::kRefused;
}

void AgentInstance::RefuseRegistration(std::optional<std::string> reason) {
  // The first refusal's reason is kept, even when it was empty. Reason and flag are written before
  // the completion is set, so whoever it wakes finds them filled in.
  if (!registration_refusal) registration_refusal = reason.value_or(std::string());
  registration_refused = true;
  registration.TrySet(false);
}

Completion<Done>& AgentInstance::StopSettled() {
  if (!stop_settled_) stop_settled_.emplace(executor_);
  return *stop_settled_;
}

AsyncGate& AgentInstance::BorrowedSnapshotGate() {
  if (!borrowed_snapshot_gate_) borrowed_snapshot_gate_ = std::make_unique<AsyncGate>();
  return *borrowed_snapshot_gate_;
}

std::optional<bool> AgentInstance::TranscriptBound() const {
  // Encodes the optional in one atomic: 1 is true, 2 is false, anything else is not yet known.
  // Acquire pairs with the release in SetTranscriptBound, so a reader that sees an answer also
  // sees what was written before it.
  switch (transcript_bound_.load(std::memory_order_acquire)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return std::nullopt;
  }
}

void AgentInstance::SetTranscriptBound(std::optional<bool> bound) {
  transcript_bound_.store(!bound ? 0 : (*bound ? 1 : 2), std::memory_order_release);
}

}  // namespace drav
