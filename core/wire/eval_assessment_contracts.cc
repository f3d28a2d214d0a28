// Instantiates the codec for the assessment records, the version 2 hub
// records, the fourth completed payload and the baseline records.

#include <string>

#include "core/json/codec.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_baseline_records.h"

namespace drav {
namespace {

// Null and empty lists stay distinct in the records but mean the same to the completeness check.
template <class T>
bool IsEmptyOrNull(const std::optional<std::vector<T>>& list) {
  return !list || list->empty();
}

// `done` below `total`, when both are known.
bool FellShort(const std::optional<int32_t>& done, const std::optional<int32_t>& total) {
  // An unknown count on either side is not a shortfall: 3 of 4 is short, 3 of unset is not.
  return done && total && *done < *total;
}

}  // namespace

bool EvalEvidenceCoverage::IsComplete() const {
  // The stop reason counts by presence, so even an empty string makes the coverage incomplete.
  // Consulted sources and citations play no part.
  return IsEmptyOrNull(omissions) && IsEmptyOrNull(sources_unavailable) && !stop_reason;
}

bool EvalTraceCoverage::IsPartial() const {
  // These two flags decide in any mode, and an unset flag reads as false.
  if (budget_tripped.value_or(false) || trace_trimmed.value_or(false)) return true;
  // Outside this mode the counts below are ignored, even if they are set and differ.
  if (mode != "evidence_extract") return false;
  // One shortfall is enough: 4 of 4 chunks extracted but 9 of 10 records delivered is partial.
  return FellShort(chunks_extracted, chunk_count) || FellShort(records_delivered, records_total) ||
         FellShort(slices_judged, slice_count) || evidence_incomplete.value_or(false);
}

// A one-line text form that gives lists as their sizes and leaves out the summary, retrospective
// and facts.
std::string SessionEvalCompletedPayloadV4::ToString() const {
  std::string text = "SessionEvalCompletedPayloadV4 { EvalRunId = " + eval_run_id;
  text += ", JudgeModel = " + judge_model;
  text += ", Categories = [" + std::to_string(categories.size()) + "]";
  // An unscored run prints nothing after the equals sign, which keeps it apart from a score of 0.
  text += ", OverallScore = " + (overall_score ? std::to_string(*overall_score) : std::string());
  text += ", AssessedQuestions = " + std::to_string(assessed_questions);
  text += ", UnassessedQuestions = " + std::to_string(unassessed_questions);
  text += ", JudgedQuestions = " + std::to_string(judged_questions);
  text += ", TotalQuestions = " + std::to_string(total_questions);
  text += ", FailedQuestions = [" + std::to_string(failed_questions.size()) + "]";
  text += ", CoveragePolicyVersion = " + coverage_policy_version;
  text += ", EvidenceScopeVersion = " + evidence_scope_version.value_or("");
  text += ", EvidenceScopeToken = ";
  // Shows only that a token is present. Its value must stay out of this text, wherever the text
  // ends up.
  if (evidence_scope_token) text += "***";
  text += " }";
  return text;
}

}  // namespace drav

// Parts come before the records that hold them, in the order the header declares them; the
// baseline records follow.
DRAV_JSON_INSTANTIATE(EvalEvidenceCitation)
DRAV_JSON_INSTANTIATE(EvalEvidenceOmission)
DRAV_JSON_INSTANTIATE(EvalEvidenceCoverage)
DRAV_JSON_INSTANTIATE(EvalTraceCoverage)
DRAV_JSON_INSTANTIATE(EvalObligationResult)
DRAV_JSON_INSTANTIATE(EvalQuestionAssessment)
DRAV_JSON_INSTANTIATE(std::vector<EvalQuestionAssessment>)
DRAV_JSON_INSTANTIATE(EvalQuestionFailure)
DRAV_JSON_INSTANTIATE(EvalCategoryAssessment)
DRAV_JSON_INSTANTIATE(EvalUsage)
DRAV_JSON_INSTANTIATE(FinalizeEvalV2Command)
DRAV_JSON_INSTANTIATE(QuestionResultV2)
DRAV_JSON_INSTANTIATE(SessionEvalCompletedPayloadV4)
DRAV_JSON_INSTANTIATE(EvalTreatment)
DRAV_JSON_INSTANTIATE(BaselineQuestionOutput)
DRAV_JSON_INSTANTIATE(BaselineQuestionFailure)
DRAV_JSON_INSTANTIATE(BaselineRetrospectiveOutput)
DRAV_JSON_INSTANTIATE(BaselineOutput)
