#pragma once

// What a Codex app-server runtime is built with besides its launch: its
// settings and its collaborators.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/vendors/codex/codex_app_server_launch.h"
#include "daemon/vendors/codex/codex_approval_bridge.h"
#include "daemon/vendors/codex/codex_forward_buffer.h"
#include "daemon/vendors/codex/codex_hosted_policy_seam.h"

namespace drav {

struct CodexAppServerRuntimeOptions {
  static constexpr std::chrono::seconds kLaunchDeadline{120};

  std::optional<std::string> agent_id;
  Logger logger{"drav.Daemon.Codex.AppServer"};
  std::chrono::nanoseconds forward_stall_timeout = CodexForwardBuffer::kStallTimeout;
  // True: notifications become transcript envelopes.
  bool emits_transcript = true;
  // True: the launch prompt waits for BeginFirstTurnAsync.
  bool requires_source_claim_before_first_turn = true;
  std::chrono::nanoseconds approval_timeout = std::chrono::seconds(45);
  // From the spawn to the thread started or resumed: past it the start
  // fails with CodexAppServerRuntime::kLaunchStageTimeoutCode.
  std::chrono::nanoseconds launch_deadline = kLaunchDeadline;
  // None when the launch is not journaled.
  std::shared_ptr<TranscriptJournal> journal;
  // Our own command line, whose exact hook commands count as ours.
  std::optional<std::string> own_cli;
  // DRAV_ACP_DEBUG_FRAMES.
  bool debug_frames = false;
};

// What the runtime needs besides its launch; a launch without an activity
// clock passes a NoAcpActivity.
struct CodexAppServerRuntimeParts {
  Shared<ICodexAppServerChildren> children;
  Shared<IAcpActivity> activity;
  Shared<ICodexInteractionRelay> relay;
  // The launch's approval policy; none when the launch consults no policy
  // (it has none, no request reaches a person, or approvals are never
  // asked): every request then goes to the person.
  std::optional<Shared<ICodexHostedPolicySeam>> seam;
};

}  // namespace drav
