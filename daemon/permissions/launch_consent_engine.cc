/*
 * Turns a policy and a launch into a verdict plus the source that explains it, without keeping
 * state. Evaluate tries the rules in list order through Matches, so an earlier rule hides later
 * ones that would match too.
 */
#include "daemon/permissions/launch_consent_engine.h"

#include "core/base/ascii_text.h"
#include "core/policy/repo_path_pattern.h"

namespace drav {

std::string_view LaunchConsentEngine::KindToken(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::kReview:
      return "review";
    case LaunchKind::kReviewFlow:
      return "review-flow";
    default:
      return "agent";
  }
}

LaunchConsentEvaluation LaunchConsentEngine::Evaluate(const LaunchConsentPolicy& policy,
                                                      const LaunchConsentRequest& request) {
  if (request.requester_is_owner) return {"owner", LaunchConsentDefault::kAllow};
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    const LaunchConsentRule& rule = policy.rules[i];
    if (!Matches(rule, request)) continue;
    // The index counts from zero: if the first rule fails to match and the second does, the source
    // is "rule[1]".
    return {"rule[" + std::to_string(i) + "]",
            rule.action == "deny" ? LaunchConsentDefault::kDeny : LaunchConsentDefault::kAllow};
  }
  switch (policy.default_verdict) {
    case LaunchConsentDefault::kDeny:
    case LaunchConsentDefault::kPrompt:
      return {"default", policy.default_verdict};
    default:
      return {"default", LaunchConsentDefault::kAllow};
  }
}

bool LaunchConsentEngine::Matches(const LaunchConsentRule& rule, const LaunchConsentRequest& request) {
  // A field the rule leaves out matches anything, so a rule with only an action applies to each
  // launch that reaches it.
  if (rule.requester && *rule.requester != request.requester) return false;
  if (rule.kind && *rule.kind != request.kind) return false;
  if (rule.vendor && !EqualsIgnoreAsciiCase(*rule.vendor, request.vendor)) return false;
  if (rule.repo && !RepoPathPattern::Matches(*rule.repo, request.repo_path)) return false;
  return true;
}

}  // namespace drav
