#pragma once

// The vendors' launch rules: a launch option that only some vendors take
// (an ACP permission preset, Claude Code's permission mode, a Codex
// posture or transport) is refused for any other vendor or launch kind.
// Admission and the pipeline ask this registry only, so a vendor that brings
// a new option adds its rule to a table here and nowhere else.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/runtime/acp_permission_surface.h"
#include "daemon/config/codex_transport_decision.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/vendors/codex/codex_posture_policy.h"

namespace drav {

class VendorLaunchRules {
  // Codex's expected transport, read off the command.
  static std::optional<std::string> ExpectedTransportRejection(const LaunchAgentCommand& command) {
    return CodexTransportDecision::ExpectedTransportRejection(command.vendor.value_or(""),
                                                              command.expected_runtime_transport);
  }

 public:
  // One vendor's rule: its refusal of the command, or none.
  using Rule = std::optional<std::string> (*)(const LaunchAgentCommand& command);

  // Checked on the request, before consent is asked.
  static constexpr Rule kRequestRules[] = {&AcpPermissionPresetPolicy::RejectionReason,
                                           &ClaudePermissionModePolicy::RejectionReason};
  // Checked once the vendor's runtime factory is known, before anything is
  // prepared.
  static constexpr Rule kStartRules[] = {&CodexPosturePolicy::RejectionReason, &ExpectedTransportRejection};

  // The sandbox, approval policy and approvals reviewer an agent of this
  // launch runs under, as far as its vendor takes them (only Codex does);
  // `defeats_bridge` when an interactive one never asks for approval or may
  // reach outside its worktree.
  struct AgentPosture {
    std::optional<std::string> sandbox;
    std::optional<std::string> approval;
    std::optional<std::string> approvals_reviewer;
    bool defeats_bridge = false;
  };
  static AgentPosture PostureOf(std::string_view vendor, const LaunchAgentCommand& command, WorkLocation work) {
    AgentPosture agent;
    if (!HostedVendorTraits::OfIgnoringCase(vendor).takes_launch_posture) return agent;
    const bool is_review = command.kind == LaunchKind::kReview;
    const bool is_review_flow = command.kind == LaunchKind::kReviewFlow;
    agent.approvals_reviewer = CodexPosturePolicy::Reviewer(work, is_review, is_review_flow, command.codex_posture);
    // Only an interactive agent's posture is the agent's to show; a review's
    // is the daemon's own choice for its reviewer.
    if (command.kind != LaunchKind::kDefault) return agent;
    CodexPosture posture = CodexPosturePolicy::Resolve(work, is_review_flow, command.codex_posture);
    agent.defeats_bridge = EqualsIgnoreAsciiCase(posture.approval, "never") ||
                           EqualsIgnoreAsciiCase(posture.sandbox, "danger-full-access");
    agent.sandbox = std::move(posture.sandbox);
    agent.approval = std::move(posture.approval);
    return agent;
  }

  // The first request rule's refusal, or none when every rule accepts.
  static std::optional<std::string> RejectionReason(const LaunchAgentCommand& command) {
    return FirstRefusal(kRequestRules, command);
  }
  // The first start rule's refusal, or none when every rule accepts.
  static std::optional<std::string> StartRejectionReason(const LaunchAgentCommand& command) {
    return FirstRefusal(kStartRules, command);
  }

 private:
  static std::optional<std::string> FirstRefusal(std::span<const Rule> rules, const LaunchAgentCommand& command) {
    for (Rule rule : rules) {
      if (std::optional<std::string> refusal = rule(command)) return refusal;
    }
    return std::nullopt;
  }
};

}  // namespace drav
