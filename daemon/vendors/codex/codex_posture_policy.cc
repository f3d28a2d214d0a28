#include "daemon/vendors/codex/codex_posture_policy.h"

#include <algorithm>
#include <array>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"

namespace drav {
namespace {

constexpr std::array<std::string_view, 3> kSandboxes = {"read-only", "workspace-write", "danger-full-access"};
constexpr std::array<std::string_view, 3> kApprovals = {"untrusted", "on-request", "never"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::string KindRefusal(LaunchKind kind) {
  const std::string prefix = "codex_posture_not_overridable: ";
  switch (kind) {
    case LaunchKind::kReview:
      return prefix + "PR-review launches use a fixed posture; selection applies only to interactive launches.";
    case LaunchKind::kReviewFlow:
      return prefix +
             "review-flow reviewers run unattended, so their approval policy is daemon-derived and cannot be "
             "overridden.";
    default:
      return prefix + "launch kind '" + std::to_string(static_cast<int>(kind)) +
             "' is not an interactive launch; posture selection applies only to interactive launches.";
  }
}

}  // namespace

std::optional<std::string> CodexPosturePolicy::RejectionReason(const LaunchAgentCommand& command) {
  if (!command.codex_posture) return std::nullopt;
  const CodexLaunchPosture& posture = *command.codex_posture;
  const std::string vendor = command.vendor.value_or("");
  if (!EqualsIgnoreAsciiCase(vendor, "codex")) {
    return "codex_posture_wrong_vendor: a Codex launch posture was supplied for vendor '" + vendor +
           "' — the posture block applies only to Codex launches.";
  }
  if (command.kind != LaunchKind::kDefault) return KindRefusal(command.kind);
  if (command.borrowed) {
    return "codex_posture_not_overridable: a borrowed launch runs in the requester's real checkout and is always "
           "read-only, so its posture is daemon-derived and cannot be overridden.";
  }
  if (!posture.sandbox || IsBlankText(*posture.sandbox) || !posture.approval || IsBlankText(*posture.approval)) {
    return "codex_posture_invalid: a posture block must carry both a sandbox and an approval policy.";
  }
  const std::string& sandbox = *posture.sandbox;
  const std::string& approval = *posture.approval;
  if (!OneOf(kSandboxes, sandbox)) {
    return "codex_posture_invalid: unknown sandbox '" + sandbox +
           "'. Valid values: read-only, workspace-write, danger-full-access.";
  }
  if (approval == "on-failure") {
    return "codex_posture_invalid: approval policy 'on-failure' is deprecated upstream and not supported.";
  }
  if (!OneOf(kApprovals, approval)) {
    return "codex_posture_invalid: unknown approval policy '" + approval +
           "'. Valid values: untrusted, on-request, never.";
  }
  const std::optional<std::string>& reviewer = posture.approvals_reviewer;
  if (reviewer && *reviewer != "user" && *reviewer != kAutoReview) {
    return "codex_posture_invalid: unknown approvals reviewer '" + *reviewer + "'. Valid values: user, auto_review.";
  }
  if (reviewer == kAutoReview && approval == "never") {
    return "codex_posture_invalid: approvals reviewer 'auto_review' needs an approval policy that raises requests; "
           "'never' raises none.";
  }
  return std::nullopt;
}

CodexPosture CodexPosturePolicy::Resolve(WorkLocation work, bool is_review_flow,
                                         const std::optional<CodexLaunchPosture>& posture) {
  if (posture) return {posture->sandbox.value_or(""), posture->approval.value_or("")};
  if (work != WorkLocation::kBorrowedCwd) return {"workspace-write", "on-request"};
  return {"read-only", is_review_flow ? "never" : "on-request"};
}

std::optional<std::string> CodexPosturePolicy::Reviewer(const CodexLaunchPosture& posture) {
  if (posture.approvals_reviewer == kAutoReview || posture.approvals_reviewer == "user") {
    return posture.approvals_reviewer;
  }
  return std::nullopt;
}

std::optional<std::string> CodexPosturePolicy::Reviewer(WorkLocation work, bool is_review, bool is_review_flow,
                                                        const std::optional<CodexLaunchPosture>& posture) {
  if (posture) return Reviewer(*posture);
  if ((is_review || is_review_flow) && work != WorkLocation::kBorrowedCwd) return std::string(kAutoReview);
  return std::nullopt;
}

}  // namespace drav
