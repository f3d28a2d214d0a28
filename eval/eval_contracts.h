#pragma once

// The rules an assessment and the records inside it must keep before the
// evaluation accepts them. Each check returns nothing for a valid record or
// the message of the first rule it breaks, in a fixed order, naming members
// by their wire names; none throws for bad content.
//
// Lists that a record read from JSON carries as an explicit null count as
// empty where the rules only read them; an obligation's citations list,
// which the rules require, is reported when null.

#include <optional>
#include <string>
#include <string_view>

#include "core/wire/eval_assessment_records.h"
#include "eval/eval_vocabularies.h"

namespace drav {

inline constexpr std::string_view kObligationsNotReportedWords[] = {"truncated", "unparseable", "refused",
                                                                    "budget_stop", "uncertified"};

class EvalContract {
 public:
  // Why a reporting question carries no obligations.
  static constexpr EvalWordSet kObligationsNotReported{kObligationsNotReportedWords, 5};

  // 1 to 64 characters, each a-z, 0-9, "_" or "-".
  static bool IsStrategyForm(std::string_view value);
  // Exactly 64 characters of 0-9 and a-f; none is no digest.
  static bool IsDigest(const std::optional<std::string>& value);
  // Any member of the "evidence_extract" group is set.
  static bool HasExtractFields(const EvalTraceCoverage& trace);

  static std::optional<std::string> Validate(const EvalTraceCoverage& trace);
  static std::optional<std::string> Validate(const EvalEvidenceCoverage& coverage);
  static std::optional<std::string> Validate(const EvalQuestionAssessment& assessment);

  // Steps of the assessment's check. `outcome` is the assessment's, with an
  // absent one read as "assessed". The obligation and decision messages
  // carry no question id; the assessment's check appends it.
  static std::optional<std::string> ValidateStrategy(const EvalQuestionAssessment& assessment);
  static std::optional<std::string> ValidateDecision(const EvalQuestionAssessment& assessment,
                                                     std::string_view outcome);
  static std::optional<std::string> ValidateObligations(const EvalQuestionAssessment& assessment,
                                                        std::string_view outcome);
};

}  // namespace drav
