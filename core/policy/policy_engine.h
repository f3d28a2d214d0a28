#pragma once

// Decides one agent action against a policy snapshot. Restrictive rules win
// wherever they are written (every deny, in every scope, before any ask); an
// allow needs allow rules covering every component of the action; anything
// else is left undecided for the caller. Pure: no state, no log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/policy/canonical_action.h"
#include "core/policy/policy_snapshot.h"

namespace drav {

enum class PolicyOutcome : int32_t { kAllow = 0, kAsk = 1, kDeny = 2, kNone = 3 };

// A rule that contributed to a decision.
struct MatchedRuleRef {
  PolicyScope scope = PolicyScope::kUser;
  // 0-based, in its document's rules.
  int32_t rule_index = 0;
  RuleOutcome outcome = RuleOutcome::kAllow;
  std::optional<std::string> reason;
  bool operator==(const MatchedRuleRef&) const = default;
};

struct PolicyEvaluation {
  PolicyOutcome outcome = PolicyOutcome::kNone;
  // One rule for deny and ask, one or more distinct rules for allow, none
  // when undecided.
  std::vector<MatchedRuleRef> matched_rules;
  bool operator==(const PolicyEvaluation&) const = default;
};

struct PolicyEngine {
  // `tighten_only` consults no allow rule.
  static PolicyEvaluation Evaluate(const PolicySnapshot& snapshot, const CanonicalAction& action, bool tighten_only);

  // The first rule of `outcome` (deny or ask) hitting a restriction
  // component: scopes in order Org to User, documents in snapshot order,
  // rules in index order, then components in order.
  static std::optional<MatchedRuleRef> FirstRestrictiveHit(const PolicySnapshot& snapshot,
                                                           const CanonicalAction& action,
                                                           const std::vector<ActionComponent>& restriction,
                                                           RuleOutcome outcome);

  // The first allow rule covering `component`, in the same walk. A
  // repository document's allow rules count only when the snapshot opts
  // them in.
  static std::optional<MatchedRuleRef> FirstCoveringAllow(const PolicySnapshot& snapshot,
                                                          const CanonicalAction& action,
                                                          const ActionComponent& component);
};

}  // namespace drav
