#pragma once

// What the policy judge is told about a Claude Code session besides the
// call itself: the person's recent turns and the calls refused before, as
// read from the session's transcripts (ClaudeTranscriptJudgeDeclarations
// in transcripts/claude).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/policy_records.h"

namespace drav {

struct ClaudeJudgeDeclarations {
  // None when the session has no human turn yet.
  std::optional<PolicyJudgeTurnSetV1> turns;
  PolicyJudgeRefusalsV1 refusals;
  bool operator==(const ClaudeJudgeDeclarations&) const = default;

  // A transcript that could not be read up to date: no turns, and an empty
  // incomplete refusal set.
  static const ClaudeJudgeDeclarations& Unavailable() {
    static const ClaudeJudgeDeclarations unavailable{
        .turns = std::nullopt, .refusals = PolicyJudgeRefusalsV1{.complete = false, .source = "transcript"}};
    return unavailable;
  }
};

class IClaudeJudgeDeclarations {
 public:
  static constexpr size_t kByteBudget = 16777216;
  virtual ~IClaudeJudgeDeclarations() = default;
  // Reads at most kByteBudget bytes; never fails (what cannot be read makes
  // the refusals incomplete). May block on file I/O: call it off the loop.
  // `session_id` is the canonical (GUID) form.
  virtual ClaudeJudgeDeclarations Read(const std::optional<std::string>& transcript_path,
                                       const std::optional<std::string>& tool_use_id, const std::string& session_id,
                                       const std::string& cwd) = 0;
};

struct ClaudeJudgeLane {
  // Tools that talk with the person rather than act ("AskUserQuestion",
  // "ExitPlanMode", exactly): the judge is never asked about them.
  static bool IsHumanInteraction(std::string_view tool_name) {
    return tool_name == "AskUserQuestion" || tool_name == "ExitPlanMode";
  }
};

}  // namespace drav
