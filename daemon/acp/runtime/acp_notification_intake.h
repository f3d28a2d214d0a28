#pragma once

// The child's notifications, in the order they arrive. A session update of
// the runtime's own session (or of a subagent it announced) is reduced, kept
// for the status surfaces and aggregated into transcript envelopes; the
// agent's available commands go to the commands relay; usage and subagent
// signals go to the aggregator. While a reopened session replays its
// history, updates are only counted (and their commands published). A Kiro
// reviewer's MCP surface monitor sees every notification first, and a
// violation it reports reaps the reviewer.
//
// Relies on the vendor's descriptor (its usage and subagent readers), the
// interaction router (which remembers announced tool calls), the transcript
// queue the aggregator writes to, and the reviewer reap. Loop-only.

#include <optional>
#include <string>

#include "core/contracts/acp_records.h"
#include "daemon/acp/runtime/acp_interaction_router.h"
#include "daemon/acp/runtime/acp_reviewer_reap.h"
#include "daemon/acp/runtime/acp_runtime_state.h"
#include "daemon/acp/runtime/acp_session_update_reduction.h"
#include "daemon/acp/runtime/acp_transcript_queue.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"

namespace drav {

class AcpNotificationIntake {
 public:
  AcpNotificationIntake(AcpRuntimeState& state, AcpTranscriptQueue& transcript, AcpInteractionRouter& router,
                        AcpReviewerReap& reap);

  void Handle(const AcpNotification& notification);

  AcpUpdateAggregator& Aggregator() { return aggregator_; }
  HostedAgentCommandsRelay& Commands() { return commands_; }

 private:
  // The aggregator's view of the runtime.
  class Sink final : public IAcpUpdateSink {
   public:
    Sink(const AcpRuntimeState& state, AcpTranscriptQueue& transcript) : state_(state), transcript_(transcript) {}
    void Emit(AcpEventEnvelope envelope) override { transcript_.Emit(std::move(envelope), true); }
    void Held() override { transcript_.NoteHeld(); }
    std::string NowIso() const override { return transcript_.NowIso(); }
    std::optional<std::string> Model() const override { return state_.session.resolved_model; }

   private:
    const AcpRuntimeState& state_;
    AcpTranscriptQueue& transcript_;
  };

  AcpRuntimeState& state_;
  AcpInteractionRouter& router_;
  AcpReviewerReap& reap_;
  Sink sink_;
  AcpUpdateAggregator aggregator_;
  HostedAgentCommandsRelay commands_;
};

}  // namespace drav
