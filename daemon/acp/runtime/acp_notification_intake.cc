/*
 * Sorts each incoming notification by method, replay state and session, and returns early once it
 * has no further use. Session updates are reduced once, then shown to the aggregator and finally
 * moved into the runtime's update queue. Other methods can yield only turn usage and subagent
 * signals. The handler writes replay counts and the output flag into the shared runtime state, so
 * notifications must be handled one at a time and in order.
 */
#include "daemon/acp/runtime/acp_notification_intake.h"

#include <utility>

#include "core/json/element_access.h"
#include "daemon/acp/runtime/acp_runtime_log.h"

namespace drav {

namespace log = acp_runtime_log;

// The aggregator is built on sink_, so sink_ must stay declared before aggregator_.
AcpNotificationIntake::AcpNotificationIntake(AcpRuntimeState& state, AcpTranscriptQueue& transcript,
                                             AcpInteractionRouter& router, AcpReviewerReap& reap)
    : state_(state),
      router_(router),
      reap_(reap),
      sink_(state, transcript),
      aggregator_(sink_, state.options.logger, state.options.debug_frames) {}

void AcpNotificationIntake::Handle(const AcpNotification& notification) {
  const AcpVendorDescriptor& descriptor = state_.descriptor;
  const std::optional<std::string>& session_id = state_.session.session_id;
  if (state_.options.mcp_surface_monitor) {
    if (std::optional<std::string> violation = state_.options.mcp_surface_monitor->Observe(notification)) {
      reap_.ReapForViolation(std::move(*violation));
    }
  }
  const std::optional<std::string> named_session = AcpNotificationSessionId(notification);
  if (notification.method != "session/update") {
    // Replayed usage and subagent signals are dropped here, so they are not emitted again.
    if (state_.replay_suppression) return;
    if (IsThisAcpSession(notification, session_id) && descriptor.TurnUsageReader()) {
      aggregator_.EmitTurnUsage(descriptor.TurnUsageReader()(notification));
    } else if (!aggregator_.SubagentOf(named_session)) {
      return;
    }
    if (descriptor.SubagentReader()) {
      for (const AcpSubagentSignal& signal : descriptor.SubagentReader()(notification)) {
        aggregator_.HandleSubagentSignal(signal);
      }
    }
    return;
  }

  std::optional<json::JsonElement> update;
  if (notification.params) {
    if (std::optional<json::JsonElement> member = json::MemberOf(*notification.params, "update");
        member && member->kind() == json::JsonElement::Kind::kObject) {
      update = std::move(*member);
    }
  }
  if (state_.replay_suppression) {
    ++state_.suppressed_replay;
    if (update && IsThisAcpSession(notification, session_id)) {
      AcpSessionUpdate reduced = AcpUpdateReducer::Reduce(*update);
      if (reduced.kind == AcpUpdateKind::kAvailableCommands) commands_.Publish(AcpAvailableCommands::Extract(update));
    }
    return;
  }
  if (!update) {
    state_.logger.Log(log::kUpdateMissing);
    return;
  }
  // Looked up before the foreign check, which would otherwise discard an announced subagent's
  // updates.
  const std::optional<std::string> subagent = aggregator_.SubagentOf(named_session);
  if (!subagent && IsForeignAcpSession(notification, session_id)) {
    state_.logger.Log(log::kUnannouncedSession);
    return;
  }
  // Placed after the replay and session checks, so tool calls from replayed or unannounced
  // sessions never reach the router.
  router_.ObserveUpdate(*update);
  AcpSessionUpdate reduced = AcpUpdateReducer::Reduce(*update);
  if (reduced.kind == AcpUpdateKind::kAvailableCommands && !subagent) {
    commands_.Publish(AcpAvailableCommands::Extract(update));
  }
  // Depends on the enum's order: a kind inserted before kPlan would count as output too.
  if (static_cast<int>(reduced.kind) <= static_cast<int>(AcpUpdateKind::kPlan)) state_.output_seen = true;
  // Must come before the move below, which empties reduced.
  aggregator_.Aggregate(reduced, subagent);
  // Moved, not copied: a large message's update is not made twice.
  if (!subagent && !state_.updates.TryWrite(std::move(reduced))) state_.logger.Log(log::kUpdateDroppedCompleted);
}

}  // namespace drav
