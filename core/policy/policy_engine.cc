#include "core/policy/policy_engine.h"

#include <algorithm>

namespace drav {

PolicyEvaluation PolicyEngine::Evaluate(const PolicySnapshot& snapshot, const CanonicalAction& action,
                                        bool tighten_only) {
  if (snapshot.documents.empty()) return {};
  const std::vector<ActionComponent> restriction = PolicyComponents::RestrictionOf(action);
  for (const RuleOutcome outcome : {RuleOutcome::kDeny, RuleOutcome::kAsk}) {
    if (std::optional<MatchedRuleRef> hit = FirstRestrictiveHit(snapshot, action, restriction, outcome)) {
      return PolicyEvaluation{outcome == RuleOutcome::kDeny ? PolicyOutcome::kDeny : PolicyOutcome::kAsk,
                              {std::move(*hit)}};
    }
  }
  if (tighten_only) return {};
  const std::vector<ActionComponent> coverage = PolicyComponents::CoverageOf(action);
  if (coverage.empty()) return {};
  PolicyEvaluation allowed{PolicyOutcome::kAllow, {}};
  for (const ActionComponent& component : coverage) {
    std::optional<MatchedRuleRef> allow = FirstCoveringAllow(snapshot, action, component);
    if (!allow) return {};
    if (std::find(allowed.matched_rules.begin(), allowed.matched_rules.end(), *allow) == allowed.matched_rules.end()) {
      allowed.matched_rules.push_back(std::move(*allow));
    }
  }
  return allowed;
}

std::optional<MatchedRuleRef> PolicyEngine::FirstRestrictiveHit(const PolicySnapshot& snapshot,
                                                                const CanonicalAction& action,
                                                                const std::vector<ActionComponent>& restriction,
                                                                RuleOutcome outcome) {
  for (const PolicyScope scope : kPolicyScopes) {
    for (const PolicyScopeDocument& document : snapshot.documents) {
      if (document.scope != scope) continue;
      const std::vector<PolicyRule>& rules = document.document.rules;
      for (size_t index = 0; index < rules.size(); ++index) {
        if (rules[index].outcome != outcome) continue;
        for (const ActionComponent& component : restriction) {
          if (RuleMatch::Restrictive(rules[index], action, component)) {
            return MatchedRuleRef{scope, static_cast<int32_t>(index), outcome, rules[index].reason};
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<MatchedRuleRef> PolicyEngine::FirstCoveringAllow(const PolicySnapshot& snapshot,
                                                               const CanonicalAction& action,
                                                               const ActionComponent& component) {
  for (const PolicyScope scope : kPolicyScopes) {
    for (const PolicyScopeDocument& document : snapshot.documents) {
      if (document.scope != scope || !snapshot.AllowsApply(document)) continue;
      const std::vector<PolicyRule>& rules = document.document.rules;
      for (size_t index = 0; index < rules.size(); ++index) {
        if (rules[index].outcome != RuleOutcome::kAllow) continue;
        if (RuleMatch::Covers(rules[index], component, action.kind)) {
          return MatchedRuleRef{scope, static_cast<int32_t>(index), RuleOutcome::kAllow, rules[index].reason};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace drav
