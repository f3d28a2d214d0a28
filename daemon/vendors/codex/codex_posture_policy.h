#pragma once

// The sandbox, approval policy and approvals reviewer of a Codex launch: the
// one place that validates a posture the server asked for, derives the
// default one and derives the reviewer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/contracts/launch_command_records.h"
#include "core/control/local_frame.h"

namespace drav {

struct CodexPosture {
  std::string sandbox;
  std::string approval;
  bool operator==(const CodexPosture&) const = default;
};

struct CodexPosturePolicy {
  static constexpr std::string_view kAutoReview = "auto_review";

  // None when the command's posture (or its absence) is acceptable; else the
  // refusal, its reason code before the first colon. The launch's kind and
  // shape are checked before the posture's content.
  static std::optional<std::string> RejectionReason(const LaunchAgentCommand& command);
  // A given posture unchanged (it was validated at admission); without one,
  // a checkout of the agent's own gets workspace-write/on-request, and a
  // borrowed directory read-only with never for an unattended review-flow
  // reviewer, else on-request.
  static CodexPosture Resolve(WorkLocation work, bool is_review_flow, const std::optional<CodexLaunchPosture>& posture);
  // The posture's reviewer when it is exactly "auto_review" or "user".
  static std::optional<std::string> Reviewer(const CodexLaunchPosture& posture);
  // Without a posture, "auto_review" for a review in a checkout of its own;
  // else none (Codex's default).
  static std::optional<std::string> Reviewer(WorkLocation work, bool is_review, bool is_review_flow,
                                             const std::optional<CodexLaunchPosture>& posture);
};

}  // namespace drav
