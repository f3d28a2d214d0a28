#pragma once

// Judging one launch against the owner's consent policy: the owner's own
// launches always pass, then the first rule that matches decides, else the
// policy's default.

#include <string>
#include <string_view>

#include "core/contracts/launch_command_records.h"
#include "daemon/control/launch_consent_ipc.h"

namespace drav {

// A launch as the consent policy sees it, filled from the server's launch
// command.
struct LaunchConsentRequest {
  std::string requester;
  std::string kind;  // LaunchConsentEngine::KindToken
  std::string repo_path;
  std::string vendor;
  std::string requester_display;  // shown and logged, never matched
  bool requester_is_owner = false;

  bool operator==(const LaunchConsentRequest&) const = default;
};

struct LaunchConsentEvaluation {
  std::string source;  // "owner", "rule[<index>]" or "default"
  LaunchConsentDefault action = LaunchConsentDefault::kAllow;  // kPrompt only from the default

  bool operator==(const LaunchConsentEvaluation&) const = default;
};

struct LaunchConsentEngine {
  // "agent", "review" or "review-flow"; any other kind is an agent.
  static std::string_view KindToken(LaunchKind kind);
  static LaunchConsentEvaluation Evaluate(const LaunchConsentPolicy& policy, const LaunchConsentRequest& request);
  // Requester and kind exactly, vendor ignoring ASCII case, the repository by
  // its pattern (resolved only when the rest already matches).
  static bool Matches(const LaunchConsentRule& rule, const LaunchConsentRequest& request);
};

}  // namespace drav
