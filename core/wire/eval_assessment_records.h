#pragma once

// A question's assessment with what it rests on (evidence and trace
// coverage, the obligations a reporting question settled, the certified
// citations), a question's failure, the version 2 hub records that carry
// them, and the fourth version of the completed payload.
//
// Assessments arrive in "FinalizeEvalV2" and go back out in the payload, so
// the lists inside them keep a JSON null: std::optional vectors that start
// empty (absent reads as [], null stays null). Lists the daemon only reads
// are plain vectors, where null reads as empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/wire/eval_evidence_records.h"
#include "core/wire/eval_records.h"

namespace drav {

struct ClaudeCliResult;

// A certified piece of evidence.
struct EvalEvidenceCitation {
  std::string ref;
  std::optional<std::string> digest;  // 64 lower-case hexadecimal characters

  bool operator==(const EvalEvidenceCitation&) const = default;

  using R = EvalEvidenceCitation;
  static constexpr auto kJson = json::Record("EvalEvidenceCitation", json::Member("ref", &R::ref).Required(),
                                             json::Member("digest", &R::digest).OmitWhenNull());
};

// What the judge left unread or could not see.
struct EvalEvidenceOmission {
  std::string kind;
  std::optional<int32_t> count;
  std::optional<std::string> ref;
  std::optional<std::string> detail;

  bool operator==(const EvalEvidenceOmission&) const = default;

  using R = EvalEvidenceOmission;
  static constexpr auto kJson = json::Record(
      "EvalEvidenceOmission", json::Member("kind", &R::kind).Required(),
      json::Member("count", &R::count).OmitWhenNull(), json::Member("ref", &R::ref).OmitWhenNull(),
      json::Member("detail", &R::detail).OmitWhenNull());
};

// What of the evidence a question's judge consulted and left unread.
struct EvalEvidenceCoverage {
  std::string policy_version;  // "coverage-v1" or "coverage-v2"
  std::optional<std::string> scope_version;
  std::optional<std::vector<std::string>> sources_consulted = std::vector<std::string>{};
  std::optional<std::vector<std::string>> sources_unavailable = std::vector<std::string>{};
  std::optional<std::vector<EvalEvidenceCitation>> citations = std::vector<EvalEvidenceCitation>{};
  std::optional<std::vector<EvalEvidenceOmission>> omissions = std::vector<EvalEvidenceOmission>{};
  std::optional<std::string> stop_reason;

  // No omission, no unavailable source and no stop reason (a null list
  // counts as empty).
  bool IsComplete() const;

  bool operator==(const EvalEvidenceCoverage&) const = default;

  using R = EvalEvidenceCoverage;
  static constexpr auto kJson = json::Record(
      "EvalEvidenceCoverage", json::Member("policy_version", &R::policy_version).Required(),
      json::Member("scope_version", &R::scope_version).OmitWhenNull(),
      json::Member("sources_consulted", &R::sources_consulted),
      json::Member("sources_unavailable", &R::sources_unavailable), json::Member("citations", &R::citations),
      json::Member("omissions", &R::omissions), json::Member("stop_reason", &R::stop_reason).OmitWhenNull());
};

// How much of the session's trace a question's judge saw. Each mode sets its
// own group of members; only `mode` is always written.
struct EvalTraceCoverage {
  std::string mode;  // "one_shot", "evidence_retrieval" or "evidence_extract"
  std::optional<bool> budget_tripped;
  std::optional<int64_t> delivered_bytes;
  std::optional<int64_t> budget_bytes;
  std::optional<int32_t> turns_fetched;
  std::optional<int32_t> turns_total;
  std::optional<int32_t> iterations_used;
  std::optional<int32_t> max_iterations;
  std::optional<int32_t> tool_calls;
  std::optional<int32_t> max_tool_calls;
  std::optional<bool> trace_trimmed;
  std::optional<int32_t> trace_chars;
  std::optional<int64_t> trace_total_chars;
  std::optional<int32_t> trace_limit_chars;
  std::optional<int32_t> chunk_count;
  std::optional<int32_t> chunks_extracted;
  std::optional<int32_t> records_total;
  std::optional<int32_t> records_delivered;
  std::optional<int32_t> slice_count;
  std::optional<int32_t> slices_judged;
  std::optional<int32_t> prescreen_candidates;
  std::optional<bool> evidence_incomplete;

  // A budget tripped or the trace was trimmed; in "evidence_extract", also
  // fewer chunks, records or slices than there were, or incomplete evidence.
  bool IsPartial() const;

  bool operator==(const EvalTraceCoverage&) const = default;

  using R = EvalTraceCoverage;
  static constexpr auto kJson = json::Record(
      "EvalTraceCoverage", json::Member("mode", &R::mode).Required(),
      json::Member("budget_tripped", &R::budget_tripped).OmitWhenNull(),
      json::Member("delivered_bytes", &R::delivered_bytes).OmitWhenNull(),
      json::Member("budget_bytes", &R::budget_bytes).OmitWhenNull(),
      json::Member("turns_fetched", &R::turns_fetched).OmitWhenNull(),
      json::Member("turns_total", &R::turns_total).OmitWhenNull(),
      json::Member("iterations_used", &R::iterations_used).OmitWhenNull(),
      json::Member("max_iterations", &R::max_iterations).OmitWhenNull(),
      json::Member("tool_calls", &R::tool_calls).OmitWhenNull(),
      json::Member("max_tool_calls", &R::max_tool_calls).OmitWhenNull(),
      json::Member("trace_trimmed", &R::trace_trimmed).OmitWhenNull(),
      json::Member("trace_chars", &R::trace_chars).OmitWhenNull(),
      json::Member("trace_total_chars", &R::trace_total_chars).OmitWhenNull(),
      json::Member("trace_limit_chars", &R::trace_limit_chars).OmitWhenNull(),
      json::Member("chunk_count", &R::chunk_count).OmitWhenNull(),
      json::Member("chunks_extracted", &R::chunks_extracted).OmitWhenNull(),
      json::Member("records_total", &R::records_total).OmitWhenNull(),
      json::Member("records_delivered", &R::records_delivered).OmitWhenNull(),
      json::Member("slice_count", &R::slice_count).OmitWhenNull(),
      json::Member("slices_judged", &R::slices_judged).OmitWhenNull(),
      json::Member("prescreen_candidates", &R::prescreen_candidates).OmitWhenNull(),
      json::Member("evidence_incomplete", &R::evidence_incomplete).OmitWhenNull());
};

// One obligation the reporting question settled.
struct EvalObligationResult {
  std::string id;      // "ob:" and 16 lower-case hexadecimal digits
  std::string title;
  std::string origin;  // "plan", "request" or "scope_change"
  std::string status;  // "verified", "claimed", "not_done", "dropped" or "unverified"
  std::optional<EvalEvidenceCitation> anchor;
  std::optional<std::vector<EvalEvidenceCitation>> citations = std::vector<EvalEvidenceCitation>{};
  std::optional<std::string> note;

  bool operator==(const EvalObligationResult&) const = default;

  using R = EvalObligationResult;
  static constexpr auto kJson = json::Record(
      "EvalObligationResult", json::Member("id", &R::id).Required(), json::Member("title", &R::title).Required(),
      json::Member("origin", &R::origin).Required(), json::Member("status", &R::status).Required(),
      json::Member("anchor", &R::anchor).Required(), json::Member("citations", &R::citations),
      json::Member("note", &R::note).OmitWhenNull());
};

inline constexpr std::string_view kAssessedOutcome = "assessed";

// The judge's answer to one question. The eight members from
// `evidence_coverage` on are left out when null.
struct EvalQuestionAssessment {
  std::string category;
  std::string question_id;
  std::optional<std::string> outcome;  // "assessed", "insufficient_evidence" or "not_applicable"
  std::optional<int32_t> score;
  std::optional<std::string> verdict;
  std::string finding;
  std::optional<std::string> evidence;
  std::optional<std::string> recommendation;
  std::optional<int32_t> tools_used;
  std::optional<std::string> prompt_version;
  std::optional<EvalEvidenceCoverage> evidence_coverage;
  std::optional<EvalTraceCoverage> trace_coverage;
  std::optional<std::string> strategy;
  std::optional<std::string> strategy_version;
  std::optional<std::vector<EvalObligationResult>> obligations;
  std::optional<std::string> obligations_not_reported;
  std::optional<std::string> decided_by;  // "prescreen"
  std::optional<int32_t> prescreen_rules_version;

  bool operator==(const EvalQuestionAssessment&) const = default;

  using R = EvalQuestionAssessment;
  static constexpr auto kJson = json::Record(
      "EvalQuestionAssessment", json::Member("category", &R::category).Required(),
      json::Member("question_id", &R::question_id).Required(), json::Member("outcome", &R::outcome),
      json::Member("score", &R::score), json::Member("verdict", &R::verdict),
      json::Member("finding", &R::finding).Required(), json::Member("evidence", &R::evidence),
      json::Member("recommendation", &R::recommendation), json::Member("tools_used", &R::tools_used),
      json::Member("prompt_version", &R::prompt_version),
      json::Member("evidence_coverage", &R::evidence_coverage).OmitWhenNull(),
      json::Member("trace_coverage", &R::trace_coverage).OmitWhenNull(),
      json::Member("strategy", &R::strategy).OmitWhenNull(),
      json::Member("strategy_version", &R::strategy_version).OmitWhenNull(),
      json::Member("obligations", &R::obligations).OmitWhenNull(),
      json::Member("obligations_not_reported", &R::obligations_not_reported).OmitWhenNull(),
      json::Member("decided_by", &R::decided_by).OmitWhenNull(),
      json::Member("prescreen_rules_version", &R::prescreen_rules_version).OmitWhenNull());
};

// A question that produced no assessment. The counters are left out when
// unset.
struct EvalQuestionFailure {
  std::string category;
  std::string question_id;
  std::string code;  // "chat_error", "verdict_parse_failed", "judge_timeout", "iteration_cap", "spend_budget"
  std::optional<int32_t> max_iterations;
  std::optional<int32_t> turns_fetched;
  std::optional<int32_t> turns_total;
  std::optional<int32_t> http_status;

  bool operator==(const EvalQuestionFailure&) const = default;

  using R = EvalQuestionFailure;
  static constexpr auto kJson = json::Record(
      "EvalQuestionFailure", json::Member("category", &R::category).Required(),
      json::Member("question_id", &R::question_id).Required(), json::Member("code", &R::code).Required(),
      json::Member("max_iterations", &R::max_iterations).OmitWhenNull(),
      json::Member("turns_fetched", &R::turns_fetched).OmitWhenNull(),
      json::Member("turns_total", &R::turns_total).OmitWhenNull(),
      json::Member("http_status", &R::http_status).OmitWhenNull());
};

// The aggregate of one category.
struct EvalCategoryAssessment {
  std::string name;
  std::optional<int32_t> score;
  std::optional<std::string> verdict;
  std::vector<EvalQuestionAssessment> questions;

  bool operator==(const EvalCategoryAssessment&) const = default;

  using R = EvalCategoryAssessment;
  static constexpr auto kJson = json::Record(
      "EvalCategoryAssessment", json::Member("name", &R::name).Required(), json::Member("score", &R::score),
      json::Member("verdict", &R::verdict), json::Member("questions", &R::questions));
};

// The token usage and cost of one judge run.
struct EvalUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::optional<double> reported_cost_usd;

  // The tokens and cost a judge run reported. Defined beside the evaluation
  // service (eval/), which runs the judge.
  static EvalUsage FromResult(const ClaudeCliResult& result);

  bool operator==(const EvalUsage&) const = default;

  using R = EvalUsage;
  static constexpr auto kJson = json::Record(
      "EvalUsage", json::Member("input_tokens", &R::input_tokens), json::Member("output_tokens", &R::output_tokens),
      json::Member("cache_read_tokens", &R::cache_read_tokens),
      json::Member("cache_write_tokens", &R::cache_write_tokens),
      json::Member("reported_cost_usd", &R::reported_cost_usd));
};

// The argument of "FinalizeEvalV2": the run's assessments and failures as
// the server holds them. Nothing is required.
struct FinalizeEvalV2Command {
  std::string eval_run_id;
  std::vector<EvalQuestionAssessment> assessments;
  std::vector<EvalQuestionFailure> failures;
  std::string model;

  bool operator==(const FinalizeEvalV2Command&) const = default;

  using R = FinalizeEvalV2Command;
  static constexpr auto kJson = json::ValueRecord(
      "FinalizeEvalV2Command", json::Member("eval_run_id", &R::eval_run_id),
      json::Member("assessments", &R::assessments), json::Member("failures", &R::failures),
      json::Member("model", &R::model));
};

// The answer to "RunQuestionV2". `run_failure` ("scope_moved") ends the
// whole run and is written only when set; both token counts always are.
struct QuestionResultV2 {
  std::optional<EvalQuestionAssessment> assessment;
  std::optional<EvalQuestionFailure> failure;
  std::optional<std::string> error;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<std::string> run_failure;

  bool operator==(const QuestionResultV2&) const = default;

  using R = QuestionResultV2;
  static constexpr auto kJson = json::ValueRecord(
      "QuestionResultV2", json::Member("assessment", &R::assessment), json::Member("failure", &R::failure),
      json::Member("error", &R::error), json::Member("input_tokens", &R::input_tokens),
      json::Member("output_tokens", &R::output_tokens), json::Member("run_failure", &R::run_failure).OmitWhenNull());
};

// The aggregated result of an evaluation, fourth version. Just before it is
// posted, a copy gets the held scope's token.
struct SessionEvalCompletedPayloadV4 {
  std::string eval_run_id;
  std::string judge_model;
  std::vector<EvalCategoryAssessment> categories;
  std::optional<int32_t> overall_score;
  std::string summary;
  std::optional<EvalRetrospectiveV2> retrospective;
  std::optional<std::string> retrospective_prompt_version;
  std::vector<EvalFactSnapshotPayload> facts_used;
  int32_t assessed_questions = 0;
  int32_t unassessed_questions = 0;
  int32_t judged_questions = 0;
  int32_t total_questions = 0;
  std::vector<EvalQuestionFailure> failed_questions;
  std::string coverage_policy_version;
  std::optional<std::string> evidence_scope_version;
  std::optional<std::string> evidence_scope_token;

  // No category, at least one failure.
  bool IsFailureOnly() const { return categories.empty() && !failed_questions.empty(); }

  bool operator==(const SessionEvalCompletedPayloadV4&) const = default;
  std::string ToString() const;

  using R = SessionEvalCompletedPayloadV4;
  static constexpr auto kJson = json::Record(
      "SessionEvalCompletedPayloadV4", json::Member("eval_run_id", &R::eval_run_id).Required(),
      json::Member("judge_model", &R::judge_model).Required(), json::Member("categories", &R::categories),
      json::Member("overall_score", &R::overall_score), json::Member("summary", &R::summary).Required(),
      json::Member("retrospective", &R::retrospective),
      json::Member("retrospective_prompt_version", &R::retrospective_prompt_version),
      json::Member("facts_used", &R::facts_used),
      json::Member("assessed_questions", &R::assessed_questions).Required(),
      json::Member("unassessed_questions", &R::unassessed_questions).Required(),
      json::Member("judged_questions", &R::judged_questions).Required(),
      json::Member("total_questions", &R::total_questions).Required(),
      json::Member("failed_questions", &R::failed_questions),
      json::Member("coverage_policy_version", &R::coverage_policy_version).Required(),
      json::Member("evidence_scope_version", &R::evidence_scope_version),
      json::Member("evidence_scope_token", &R::evidence_scope_token).OmitWhenNull());
};

template <>
inline constexpr bool kHidesScopeToken<SessionEvalCompletedPayloadV4> = true;

// The failures' codes with their counts, most frequent first, ties in the
// codes' order.
std::vector<std::pair<std::string, int32_t>> FailureCodeCounts(const std::vector<EvalQuestionFailure>& failures);

// "Not evaluated: all <n> questions failed (<code> ×<count>, …)".
std::string FailureOnlySummary(const std::vector<EvalQuestionFailure>& failures);

// The fourth payload version from a run's assessments (any outcome) and
// failures: categories in the taxonomy's order, scores and the overall score
// as half-even means of the assessed question scores, the counts, the
// summary and "coverage-v1". Retrospective, facts and evidence scope are the
// caller's.
SessionEvalCompletedPayloadV4 AggregateEvaluationV4(const std::vector<EvalQuestionAssessment>& assessments,
                                                    const std::vector<EvalQuestionFailure>& failures,
                                                    std::string_view eval_run_id, std::string_view judge_model,
                                                    const std::vector<EvalQuestionDto>& questions);

}  // namespace drav
