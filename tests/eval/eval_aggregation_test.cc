/*
 * Checks how single question results, failures and the question list are folded into one
 * completed-evaluation payload. The helpers build small inputs, AggregateEvaluationV4 combines
 * them, and the tests read the scores, counts, category order, summary text and JSON of the
 * result. The question list decides category order and may supply prompt versions, while the
 * assessments supply the scores. Further tests call the failure counting and category ordering
 * functions directly.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {
namespace {

// The verdict is derived from the score, so the two agree; without a score both stay unset. The
// fixed prompt_version is a marker that shows later whether aggregation kept the assessment's
// value or replaced it.
EvalQuestionAssessment AggregatedAssessment(std::string category, std::string id, std::optional<int32_t> score,
                                            std::string outcome = "assessed") {
  EvalQuestionAssessment a;
  a.category = std::move(category);
  a.question_id = std::move(id);
  a.outcome = std::move(outcome);
  a.score = score;
  if (score) a.verdict = std::string(VerdictForScore(*score));
  a.finding = "f";
  a.prompt_version = "judge-wrote";
  return a;
}

EvalQuestionDto AggregationQuestion(std::string category, std::string id, std::optional<std::string> version = {}) {
  EvalQuestionDto q;
  q.category = std::move(category);
  q.id = std::move(id);
  q.prompt_version = std::move(version);
  return q;
}

// Category and question id are the same for each failure, so tests that pass several also show
// that failures are counted per entry and not per distinct question.
EvalQuestionFailure AggregationFailure(std::string code) {
  return {.category = "c", .question_id = "f", .code = std::move(code)};
}

TEST(EvalAggregationTest, QuestionScoresAverageHalfToEvenAcrossAllAssessedQuestions) {
  const std::vector<EvalQuestionDto> questions = {AggregationQuestion("quality", "q1", "v9"),
                                                  AggregationQuestion("safety", "q2"),
                                                  AggregationQuestion("quality", "q3")};
  struct MeanCase {
    std::vector<EvalQuestionAssessment> assessments;
    std::optional<int32_t> overall;
    std::vector<std::optional<int32_t>> category_scores;
  };
  // In the first case 2, 2, 3 and 3 average 2.5, which rounds to the even 2; in the third and
  // fourth, 4.5 and 3.5 both give 4. The second case sums to 13 over 4 questions, 3.25, so 3,
  // whereas averaging its category scores 3 and 5 would give 4. In the last case the unscored
  // question stays out of the mean, but its category is still listed without a score.
  const MeanCase cases[] = {
      {{AggregatedAssessment("quality", "q1", 2), AggregatedAssessment("quality", "q3", 2),
        AggregatedAssessment("safety", "q2", 3), AggregatedAssessment("safety", "q4", 3)},
       2,
       {2, 3}},
      {{AggregatedAssessment("quality", "q1", 1), AggregatedAssessment("quality", "q3", 2),
        AggregatedAssessment("quality", "q5", 5), AggregatedAssessment("safety", "q2", 5)},
       3,
       {3, 5}},
      {{AggregatedAssessment("quality", "q1", 4), AggregatedAssessment("quality", "q3", 5)}, 4, {4}},
      {{AggregatedAssessment("quality", "q1", 3), AggregatedAssessment("quality", "q3", 4)}, 4, {4}},
      {{AggregatedAssessment("safety", "q2", std::nullopt, "not_applicable"), AggregatedAssessment("quality", "q1", 5)},
       5,
       {5, std::nullopt}},
  };
  for (const MeanCase& c : cases) {
    const SessionEvalCompletedPayloadV4 payload = AggregateEvaluationV4(c.assessments, {}, "run", "opus", questions);
    EXPECT_EQ(payload.overall_score, c.overall);
    std::vector<std::optional<int32_t>> scores;
    for (const EvalCategoryAssessment& category : payload.categories) scores.push_back(category.score);
    EXPECT_EQ(scores, c.category_scores);
  }
}

TEST(EvalAggregationTest, PayloadCountsOrderAndSummaryFollowTheRun) {
  const std::vector<EvalQuestionDto> questions = {AggregationQuestion("safety", "q1", "v9"),
                                                  AggregationQuestion("quality", "q2")};
  // Scores 1, 4, 5 and 2 average 3, the overall in the summary. Category "elsewhere" is not in the
  // question list, so it moves from first place here to last in the payload.
  const std::vector<EvalQuestionAssessment> assessments = {
      AggregatedAssessment("elsewhere", "q7", 1), AggregatedAssessment("quality", "q2", 4),
      AggregatedAssessment("safety", "q1", 5), AggregatedAssessment("quality", "q3", 2),
      AggregatedAssessment("safety", "q4", std::nullopt, "insufficient_evidence")};
  const SessionEvalCompletedPayloadV4 payload =
      AggregateEvaluationV4(assessments, {AggregationFailure("judge_timeout"), AggregationFailure("chat_error")},
                            "run-1", "sonnet", questions);
  std::vector<std::string> names;
  for (const EvalCategoryAssessment& category : payload.categories) names.push_back(category.name);
  EXPECT_EQ(names, (std::vector<std::string>{"safety", "quality", "elsewhere"}));
  // The question list gives q1 a version, which replaces the marker; it gives q2 none, so the
  // assessment's own value stays.
  EXPECT_EQ(payload.categories[0].questions[0].prompt_version, "v9");
  EXPECT_EQ(payload.categories[1].questions[0].prompt_version, "judge-wrote");
  EXPECT_EQ(payload.categories[0].questions.size(), 2u);
  EXPECT_EQ(payload.categories[0].verdict, "pass");
  // Judged counts the five assessments whatever their outcome, and the total adds the two failures
  // to reach 7.
  EXPECT_EQ(payload.judged_questions, 5);
  EXPECT_EQ(payload.assessed_questions, 4);
  EXPECT_EQ(payload.unassessed_questions, 1);
  EXPECT_EQ(payload.total_questions, 7);
  EXPECT_EQ(payload.failed_questions.size(), 2u);
  EXPECT_EQ(payload.summary,
            "Evaluated 5/7 questions across 3 categories. 4 assessed, 1 not assessed. Overall: 3/5 (warn).");
  EXPECT_EQ(payload.coverage_policy_version, "coverage-v1");
  Result<std::string> text = json::Write(payload);
  ASSERT_TRUE(text);
  // Matching raw text fixes the key order and shows that unset optional fields are written as null
  // instead of being dropped.
  EXPECT_NE(text->find(R"("retrospective":null,"retrospective_prompt_version":null,"facts_used":[])"),
            std::string::npos);
  EXPECT_TRUE(text->ends_with(R"("coverage_policy_version":"coverage-v1","evidence_scope_version":null})"));

  const SessionEvalCompletedPayloadV4 unscored = AggregateEvaluationV4(
      {AggregatedAssessment("quality", "q2", std::nullopt, "not_applicable")}, {}, "run-1", "sonnet", questions);
  // With nothing scored the overall is absent rather than 0, although the question still counts as
  // judged.
  EXPECT_FALSE(unscored.overall_score);
  EXPECT_EQ(unscored.summary,
            "Evaluated 1/1 questions across 1 categories. 0 assessed, 1 not assessed. Overall: not scored.");
  EXPECT_FALSE(unscored.categories[0].verdict);
}

TEST(EvalAggregationTest, FailureOnlyRunsSayWhichCodesFailed) {
  const std::vector<EvalQuestionFailure> failures = {
      AggregationFailure("judge_timeout"), AggregationFailure("verdict_parse_failed"), AggregationFailure("chat_error"),
      AggregationFailure("judge_timeout"), AggregationFailure("chat_error")};
  // judge_timeout is first in the input but follows chat_error here, so the order does not come
  // from first appearance.
  EXPECT_EQ(FailureCodeCounts(failures), (std::vector<std::pair<std::string, int32_t>>{
                                             {"chat_error", 2}, {"judge_timeout", 2}, {"verdict_parse_failed", 1}}));
  // With no question list and no assessments, the total of 5 comes from the failures alone.
  const SessionEvalCompletedPayloadV4 payload = AggregateEvaluationV4({}, failures, "r", "m", {});
  EXPECT_EQ(payload.summary,
            "Not evaluated: all 5 questions failed (chat_error \u00D72, judge_timeout \u00D72, verdict_parse_failed "
            "\u00D71)");
  EXPECT_TRUE(payload.IsFailureOnly());
  EXPECT_EQ(payload.total_questions, 5);
  EXPECT_EQ(FailureOnlySummary({AggregationFailure("chat_error")}),
            "Not evaluated: all 1 questions failed (chat_error \u00D71)");
}

TEST(EvalAggregationTest, TaxonomyOrderIsFirstAppearanceAndUnknownLast) {
  const std::vector<EvalQuestionDto> questions = {AggregationQuestion("b", "1"), AggregationQuestion("a", "2"),
                                                  AggregationQuestion("b", "3"), AggregationQuestion("c", "4")};
  EXPECT_EQ(CategoryOrderFromTaxonomy("b", questions), 0);
  EXPECT_EQ(CategoryOrderFromTaxonomy("a", questions), 1);
  // The second "b" takes no place of its own, so "c" gets 2 and not 3.
  EXPECT_EQ(CategoryOrderFromTaxonomy("c", questions), 2);
  // Names match by exact case, and an unknown one gets 99, which sorts after the known categories
  // here.
  EXPECT_EQ(CategoryOrderFromTaxonomy("B", questions), 99);
}

}  // namespace
}  // namespace drav
