// Aggregation of a run's question results into the fourth completed
// payload, and the taxonomy order both versions sort their categories by.

#include <algorithm>
#include <map>

#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {

// The rank is the number of distinct categories met before the wanted one in list order: questions
// in categories A, A, B, C rank A 0, B 1 and C 2. A category that no question carries gets 99,
// which puts it behind the known ones as long as there are fewer than a hundred of those.
int32_t CategoryOrderFromTaxonomy(std::string_view category, const std::vector<EvalQuestionDto>& questions) {
  std::vector<std::string_view> seen;
  for (const EvalQuestionDto& question : questions) {
    if (std::find(seen.begin(), seen.end(), question.category) != seen.end()) continue;
    if (question.category == category) return static_cast<int32_t>(seen.size());
    seen.push_back(question.category);
  }
  return 99;
}

std::vector<std::pair<std::string, int32_t>> FailureCodeCounts(const std::vector<EvalQuestionFailure>& failures) {
  // The map yields codes in ascending order and the stable sort keeps that order among equal
  // counts, so b, a, c, c gives c 2, a 1, b 1. An unstable sort could swap a and b.
  std::map<std::string, int32_t, std::less<>> by_code;
  for (const EvalQuestionFailure& failure : failures) ++by_code[failure.code];
  std::vector<std::pair<std::string, int32_t>> counts(by_code.begin(), by_code.end());
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts;
}

// Two "judge_timeout" failures and one "chat_error" read "all 3 questions failed (judge_timeout
// ×2, chat_error ×1)".
std::string FailureOnlySummary(const std::vector<EvalQuestionFailure>& failures) {
  std::string summary = "Not evaluated: all " + std::to_string(failures.size()) + " questions failed (";
  bool first = true;
  for (const auto& [code, count] : FailureCodeCounts(failures)) {
    if (!first) summary += ", ";
    first = false;
    summary += code + " \u00D7" + std::to_string(count);
  }
  return summary + ")";
}

namespace {

// A missing outcome counts as assessed. The score check is what lets callers dereference `score`
// afterwards.
bool IsScoredAssessment(const EvalQuestionAssessment& a) {
  return a.outcome.value_or(std::string(kAssessedOutcome)) == kAssessedOutcome && a.score.has_value();
}

// The category's rounded mean score and its verdict; neither without a
// scored question.
void ScoreCategory(EvalCategoryAssessment& category) {
  int64_t sum = 0;
  int64_t count = 0;
  for (const EvalQuestionAssessment& assessment : category.questions) {
    if (!IsScoredAssessment(assessment)) continue;
    sum += *assessment.score;
    ++count;
  }
  // Leaves score and verdict null and keeps a zero count away from the mean.
  if (count == 0) return;
  // Halves go to the even neighbour: scores 4 and 5 average 4.5 and give 4, while 3 and 4 average
  // 3.5 and also give 4.
  category.score = RoundedMean(sum, count);
  category.verdict = std::string(VerdictForScore(*category.score));
}

// Reads the counters and the overall score from `payload`, so they must be set first. The category
// count comes separately because the payload receives its categories only after the summary is
// built.
std::string EvaluatedSummary(const SessionEvalCompletedPayloadV4& payload, size_t categories) {
  std::string summary = "Evaluated " + std::to_string(payload.judged_questions) + "/" +
                        std::to_string(payload.total_questions) + " questions across " + std::to_string(categories) +
                        " categories. " + std::to_string(payload.assessed_questions) + " assessed, " +
                        std::to_string(payload.unassessed_questions) + " not assessed. ";
  summary += payload.overall_score ? "Overall: " + std::to_string(*payload.overall_score) + "/5 (" +
                                         std::string(VerdictForScore(*payload.overall_score)) + ")."
                                   : std::string("Overall: not scored.");
  return summary;
}

}  // namespace

SessionEvalCompletedPayloadV4 AggregateEvaluationV4(const std::vector<EvalQuestionAssessment>& assessments,
                                                    const std::vector<EvalQuestionFailure>& failures,
                                                    std::string_view eval_run_id, std::string_view judge_model,
                                                    const std::vector<EvalQuestionDto>& questions) {
  std::vector<EvalCategoryAssessment> categories;
  int64_t overall_sum = 0;
  int64_t overall_count = 0;
  int32_t assessed = 0;
  for (const EvalQuestionAssessment& given : assessments) {
    // Copied because the input is const and the prompt version may be replaced by the question's
    // own. Without a matching question, or a version on it, the assessment keeps what it came
    // with.
    EvalQuestionAssessment assessment = given;
    if (const EvalQuestionDto* question = FindReconciledQuestion(questions, assessment.question_id);
        question && question->prompt_version) {
      assessment.prompt_version = question->prompt_version;
    }
    // Goes by outcome alone, so an assessed answer without a score counts here but not in the mean
    // below.
    if (assessment.outcome.value_or(std::string(kAssessedOutcome)) == kAssessedOutcome) ++assessed;
    if (IsScoredAssessment(assessment)) {
      // The overall score averages questions, not category scores: 5, 5, 5 in one category and 1
      // in another give 16 / 4 = 4, not 3.
      overall_sum += *assessment.score;
      ++overall_count;
    }
    auto group = std::find_if(categories.begin(), categories.end(),
                              [&](const EvalCategoryAssessment& c) { return c.name == assessment.category; });
    if (group == categories.end()) {
      categories.push_back({.name = assessment.category});
      // The push may reallocate the vector, so the iterator is taken again.
      group = categories.end() - 1;
    }
    group->questions.push_back(std::move(assessment));
  }
  for (EvalCategoryAssessment& category : categories) ScoreCategory(category);
  // Stable, so categories that share rank 99 stay in the order their first assessments arrived.
  std::stable_sort(categories.begin(), categories.end(), [&](const auto& a, const auto& b) {
    return CategoryOrderFromTaxonomy(a.name, questions) < CategoryOrderFromTaxonomy(b.name, questions);
  });

  SessionEvalCompletedPayloadV4 payload;
  payload.eval_run_id = std::string(eval_run_id);
  payload.judge_model = std::string(judge_model);
  if (overall_count > 0) payload.overall_score = RoundedMean(overall_sum, overall_count);
  payload.judged_questions = static_cast<int32_t>(assessments.size());
  payload.assessed_questions = assessed;
  // Every outcome other than assessed lands here. With 7 assessments, 5 of them assessed, and 2
  // failures, this is 2 and the total is 9.
  payload.unassessed_questions = payload.judged_questions - assessed;
  payload.total_questions = payload.judged_questions + static_cast<int32_t>(failures.size());
  payload.failed_questions = failures;
  payload.coverage_policy_version = "coverage-v1";
  // With neither assessments nor failures the other branch runs and reports 0/0 questions.
  if (assessments.empty() && !failures.empty()) {
    payload.summary = FailureOnlySummary(failures);
  } else {
    payload.summary = EvaluatedSummary(payload, categories.size());
  }
  // Moved last, since the summary above still needs the number of categories.
  payload.categories = std::move(categories);
  return payload;
}

}  // namespace drav
