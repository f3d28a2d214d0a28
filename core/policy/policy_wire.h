#pragma once

// The wire forms of the approval policy's own objects: an action, the rules
// that matched, a snapshot's upload and a decision event. The action's texts
// pass the line redactor before the raw payload is cut, so that what the
// server gets about a tool call carries no secret a transcript would not.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/contracts/policy_records.h"
#include "core/policy/canonical_action.h"
#include "core/policy/line_redactor.h"
#include "core/policy/policy_engine.h"
#include "core/policy/policy_snapshot.h"

namespace drav {

struct PolicyDecisionArgs {
  std::string session_id;
  std::optional<std::string> agent_id;
  std::string vendor;
  std::string seam;
  // None: the snapshot id is "unknown" and the decision not degraded.
  const PolicySnapshot* snapshot = nullptr;
  bool tighten_only = false;
  std::string requested_outcome;
  std::string effective_outcome;
  PolicyActionV1 action;
  std::vector<PolicyMatchedRuleV1> matched_rules;
  std::optional<std::string> failure_class;
  std::optional<std::string> correlation_id;
  bool correlation_ambiguous = false;
  std::optional<bool> pending_ask_consumed;
  std::optional<std::string> fresh_outcome;
  std::optional<PolicyJudgeConsultationV1> judge;
};

struct PolicyWire {
  static constexpr std::string_view kEngineVersion = "1";
  static constexpr std::string_view kUnknownSnapshot = "unknown";

  // "shell", "file_edit", "file_read", "network", "mcp_tool", "other";
  // throws std::out_of_range (naming "kind") for any other value.
  static std::string KindName(ActionKind kind);

  // The command, segment words, URL and raw payload pass `redactor`; the
  // payload is then cut to PolicyActionV1::kMaxRawPayloadBytes.
  static PolicyActionV1 ToWire(const CanonicalAction& action, const ILineRedactor& redactor);
  static std::vector<PolicyMatchedRuleV1> ToWire(const std::vector<MatchedRuleRef>& rules);
  static PolicySnapshotUploadV1 ToUpload(std::string session_id, const PolicySnapshot& snapshot);
  // A seam's requested and effective outcome texts for a decision: allow
  // and allow, ask and parked, deny and deny; pass_through twice for none.
  struct OutcomeTexts {
    std::string requested;
    std::string effective;
  };
  static OutcomeTexts TextsOf(PolicyOutcome outcome);

  // `decided_at` is the clock's time now.
  static PolicyDecisionEventV1 Decision(PolicyDecisionArgs args, const Clock& clock);

  // The longest prefix of `text` that ends on a whole character and takes
  // at most `max_bytes` bytes; `cut` tells whether anything was dropped. A
  // byte that does not start a valid character counts as one character.
  static std::string TruncateToUtf8Bytes(std::string_view text, size_t max_bytes, bool& cut);
};

}  // namespace drav
