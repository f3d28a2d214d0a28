#pragma once

// What the policy judge is told about a Claude Code session besides the
// call itself: the person's recent turns and the calls refused before, as
// read from the session's transcripts. The transcript reader is not built
// yet: the daemon passes NoClaudeJudgeDeclarations, which declares no turns
// and an incomplete, empty list of refusals.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/policy_records.h"

namespace drav {

struct ClaudeJudgeDeclarations {
  std::optional<PolicyJudgeTurnSetV1> turns;
  PolicyJudgeRefusalsV1 refusals;
  bool operator==(const ClaudeJudgeDeclarations&) const = default;
};

class IClaudeJudgeDeclarations {
 public:
  static constexpr size_t kByteBudget = 16777216;
  virtual ~IClaudeJudgeDeclarations() = default;
  // Reads at most kByteBudget bytes; never fails (what cannot be read makes
  // the refusals incomplete).
  virtual ClaudeJudgeDeclarations Read(const std::optional<std::string>& transcript_path,
                                       const std::optional<std::string>& tool_use_id, const std::string& session_id,
                                       const std::string& cwd) = 0;
};

class NoClaudeJudgeDeclarations final : public IClaudeJudgeDeclarations {
 public:
  ClaudeJudgeDeclarations Read(const std::optional<std::string>&, const std::optional<std::string>&,
                               const std::string&, const std::string&) override {
    return ClaudeJudgeDeclarations{.refusals = {.complete = false, .source = "transcript"}};
  }
};

struct ClaudeJudgeLane {
  // Tools that talk to the person rather than act: never put to the judge.
  static bool IsHumanInteraction(std::string_view tool_name) {
    return tool_name == "AskUserQuestion" || tool_name == "ExitPlanMode";
  }
};

}  // namespace drav
