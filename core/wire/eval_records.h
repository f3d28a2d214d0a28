#pragma once

// What an evaluation of a recorded session works with: the session's trace
// and the question catalog the server hands over, the questions as they are
// run, the judge's verdicts, and the aggregated result the daemon posts back;
// with the pure steps between them (the catalog checks, reconciliation,
// aggregation and the readers of the judge's retrospective and facts).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/json/json.h"
#include "core/wire/eval_evidence_records.h"

namespace drav {

// One entry of a session's evaluation trace as the server built it.
struct EvalContextEntry {
  std::string kind;
  json::DateTimeOffset timestamp;
  std::optional<std::string> text;
  std::optional<std::string> tool;
  std::optional<int64_t> original_bytes;

  bool operator==(const EvalContextEntry&) const = default;

  using R = EvalContextEntry;
  static constexpr auto kJson = json::Record(
      "EvalContextEntry", json::Member("kind", &R::kind).Required(), json::Member("timestamp", &R::timestamp).Required(),
      json::Member("text", &R::text), json::Member("tool", &R::tool),
      json::Member("original_bytes", &R::original_bytes));
};

// How the server shortened the trace to fit its threshold.
struct EvalContextCompactionSummary {
  int32_t threshold_bytes = 0;
  int32_t entries = 0;
  int32_t tool_results_total = 0;
  int32_t tool_results_truncated = 0;
  int64_t bytes_saved = 0;
  bool plan_discovery_degraded = false;
  int32_t skipped_streams = 0;
  int32_t plan_artifacts_truncated = 0;
  int32_t plan_artifacts_unavailable = 0;
  int32_t plan_artifacts_dropped = 0;

  bool operator==(const EvalContextCompactionSummary&) const = default;

  using R = EvalContextCompactionSummary;
  static constexpr auto kJson = json::Record(
      "EvalContextCompactionSummary", json::Member("threshold_bytes", &R::threshold_bytes).Required(),
      json::Member("entries", &R::entries).Required(),
      json::Member("tool_results_total", &R::tool_results_total).Required(),
      json::Member("tool_results_truncated", &R::tool_results_truncated).Required(),
      json::Member("bytes_saved", &R::bytes_saved).Required(),
      json::Member("plan_discovery_degraded", &R::plan_discovery_degraded),
      json::Member("skipped_streams", &R::skipped_streams),
      json::Member("plan_artifacts_truncated", &R::plan_artifacts_truncated),
      json::Member("plan_artifacts_unavailable", &R::plan_artifacts_unavailable),
      json::Member("plan_artifacts_dropped", &R::plan_artifacts_dropped));
};

// The evaluation context of one session: its canonical id, its chain and
// its trace. An empty trace means there is nothing to evaluate.
struct EvalContextResult {
  std::string session_id;
  std::vector<std::string> session_chain;
  std::vector<EvalContextEntry> trace;
  EvalContextCompactionSummary compaction;
  std::optional<std::string> tasks;

  bool operator==(const EvalContextResult&) const = default;

  using R = EvalContextResult;
  static constexpr auto kJson = json::Record(
      "EvalContextResult", json::Member("session_id", &R::session_id).Required(),
      json::Member("session_chain", &R::session_chain).Required(), json::Member("trace", &R::trace).Required(),
      json::Member("compaction", &R::compaction).Required(), json::Member("tasks", &R::tasks));
};

// One question as the daemon runs it. The strategy's version and whether the
// judge reports obligations stay inside the daemon: never written, never read.
struct EvalQuestionDto {
  std::string category;
  std::string id;
  std::string text;
  std::string prompt;
  bool needs_tools = false;
  std::optional<std::string> prompt_version;
  std::optional<std::string> raw_text;
  std::optional<std::string> strategy;
  std::optional<std::string> strategy_version;
  bool reports_obligations = false;

  bool operator==(const EvalQuestionDto&) const = default;

  using R = EvalQuestionDto;
  static constexpr auto kJson = json::Record(
      "EvalQuestionDto", json::Member("category", &R::category).Required(), json::Member("id", &R::id).Required(),
      json::Member("text", &R::text).Required(), json::Member("prompt", &R::prompt).Required(),
      json::Member("needs_tools", &R::needs_tools), json::Member("prompt_version", &R::prompt_version),
      json::Member("raw_text", &R::raw_text), json::Member("strategy", &R::strategy).OmitWhenNull(),
      json::Member("strategy_version", &R::strategy_version).Ignored(),
      json::Member("reports_obligations", &R::reports_obligations).Ignored());
};

// One question of the server's catalog. Its text members must be present on
// the wire but may be null (read as empty) or blank; the catalog checks
// refuse those.
struct EvalCatalogQuestionDto {
  std::string category;
  std::string id;
  std::string title;
  std::string question_text;
  std::string prompt;
  std::string prompt_version;
  bool needs_tools = false;
  std::optional<std::string> strategy;
  std::optional<std::string> strategy_version;
  std::optional<std::string> strategy_guidance;
  std::optional<bool> reports_obligations;  // absent counts as false

  bool operator==(const EvalCatalogQuestionDto&) const = default;

  using R = EvalCatalogQuestionDto;
  static constexpr auto kJson = json::Record(
      "EvalCatalogQuestionDto", json::Member("category", &R::category).Required(),
      json::Member("id", &R::id).Required(), json::Member("title", &R::title).Required(),
      json::Member("question_text", &R::question_text).Required(), json::Member("prompt", &R::prompt).Required(),
      json::Member("prompt_version", &R::prompt_version).Required(),
      json::Member("needs_tools", &R::needs_tools).Required(), json::Member("strategy", &R::strategy),
      json::Member("strategy_version", &R::strategy_version),
      json::Member("strategy_guidance", &R::strategy_guidance),
      json::Member("reports_obligations", &R::reports_obligations));
};

// The server's evaluation catalog. A null entry of `questions` stays visible
// so that the checks can refuse it. An advertisement offers the evidence
// route; without one only the legacy route is taken.
struct EvalCatalogDto {
  std::string retrospective_prompt;
  std::string retrospective_prompt_version;
  std::vector<std::optional<EvalCatalogQuestionDto>> questions;
  std::optional<EvalEvidenceAdvertisementDto> evidence_retrieval;

  bool operator==(const EvalCatalogDto&) const = default;

  bool OffersEvidenceRoute() const { return evidence_retrieval.has_value(); }

  using R = EvalCatalogDto;
  static constexpr auto kJson = json::Record(
      "EvalCatalogDto", json::Member("retrospective_prompt", &R::retrospective_prompt).Required(),
      json::Member("retrospective_prompt_version", &R::retrospective_prompt_version).Required(),
      json::Member("questions", &R::questions), json::Member("evidence_retrieval", &R::evidence_retrieval));
};

// The judge's verdict on one question.
struct EvalQuestionVerdict {
  std::string category;
  std::string question_id;
  int32_t score = 0;
  std::string verdict;  // "pass", "warn" or "fail"
  std::string finding;
  std::optional<std::string> evidence;
  std::optional<std::string> recommendation;
  std::optional<int32_t> tools_used;
  std::optional<std::string> prompt_version;

  bool operator==(const EvalQuestionVerdict&) const = default;

  using R = EvalQuestionVerdict;
  static constexpr auto kJson = json::Record(
      "EvalQuestionVerdict", json::Member("category", &R::category).Required(),
      json::Member("question_id", &R::question_id).Required(), json::Member("score", &R::score).Required(),
      json::Member("verdict", &R::verdict).Required(), json::Member("finding", &R::finding).Required(),
      json::Member("evidence", &R::evidence), json::Member("recommendation", &R::recommendation),
      json::Member("tools_used", &R::tools_used), json::Member("prompt_version", &R::prompt_version));
};

// The result of one category.
struct EvalCategoryResult {
  std::string name;
  int32_t score = 0;
  std::string verdict;
  std::vector<EvalQuestionVerdict> questions;

  bool operator==(const EvalCategoryResult&) const = default;

  using R = EvalCategoryResult;
  static constexpr auto kJson = json::Record(
      "EvalCategoryResult", json::Member("name", &R::name).Required(), json::Member("score", &R::score).Required(),
      json::Member("verdict", &R::verdict).Required(), json::Member("questions", &R::questions));
};

// The retrospective of the first payload version. Its lists keep a null.
struct EvalRetrospective {
  std::string overall_summary;
  std::optional<std::vector<std::string>> strengths = std::vector<std::string>{};
  std::optional<std::vector<std::string>> issues = std::vector<std::string>{};
  std::optional<std::vector<std::string>> suggestions = std::vector<std::string>{};

  bool operator==(const EvalRetrospective&) const = default;

  using R = EvalRetrospective;
  static constexpr auto kJson = json::Record(
      "EvalRetrospective", json::Member("overall", &R::overall_summary).Required(),
      json::Member("strengths", &R::strengths), json::Member("issues", &R::issues),
      json::Member("suggestions", &R::suggestions));
};

struct RetrospectiveSuggestion {
  std::string text;
  std::string audience;  // "agent" or "human"

  bool operator==(const RetrospectiveSuggestion&) const = default;

  static constexpr auto kJson = json::Record(
      "RetrospectiveSuggestion", json::Member("text", &RetrospectiveSuggestion::text).Required(),
      json::Member("audience", &RetrospectiveSuggestion::audience).Required());
};

// The retrospective of the later payload versions. Its lists are never null:
// a null reads as an empty list.
struct EvalRetrospectiveV2 {
  std::string overall_summary;
  std::vector<std::string> strengths;
  std::vector<std::string> issues;
  std::vector<RetrospectiveSuggestion> suggestions;

  bool operator==(const EvalRetrospectiveV2&) const = default;

  using R = EvalRetrospectiveV2;
  static constexpr auto kJson = json::Record(
      "EvalRetrospectiveV2", json::Member("overall", &R::overall_summary).Required(),
      json::Member("strengths", &R::strengths), json::Member("issues", &R::issues),
      json::Member("suggestions", &R::suggestions));
};

// A fact the judge asks the server to retain for later evaluations.
struct JudgeFactPayload {
  std::string category;
  std::string fact;
  std::string source_eval_run_id;
  std::optional<std::vector<std::string>> applies_to_vendors;
  std::optional<std::vector<std::string>> applies_to_session_kinds;
  std::optional<std::string> evidence_scope_token;

  bool operator==(const JudgeFactPayload&) const = default;

  using R = JudgeFactPayload;
  static constexpr auto kJson = json::Record(
      "JudgeFactPayload", json::Member("category", &R::category).Required(),
      json::Member("fact", &R::fact).Required(), json::Member("source_eval_run_id", &R::source_eval_run_id).Required(),
      json::Member("applies_to_vendors", &R::applies_to_vendors).OmitWhenNull(),
      json::Member("applies_to_session_kinds", &R::applies_to_session_kinds).OmitWhenNull(),
      json::Member("evidence_scope_token", &R::evidence_scope_token).OmitWhenNull());

  std::string ToString() const;
};

template <>
inline constexpr bool kHidesScopeToken<JudgeFactPayload> = true;

// A retained fact as a completed evaluation lists it among those it used.
struct EvalFactSnapshotPayload {
  std::string category;
  std::string fact_hash;
  std::string fact;
  int64_t retainer_github_id = 0;
  std::string source_session_id;
  std::string source_eval_run_id;
  json::DateTimeOffset retained_at;

  bool operator==(const EvalFactSnapshotPayload&) const = default;

  using R = EvalFactSnapshotPayload;
  static constexpr auto kJson = json::Record(
      "EvalFactSnapshotPayload", json::Member("category", &R::category).Required(),
      json::Member("fact_hash", &R::fact_hash).Required(), json::Member("fact", &R::fact).Required(),
      json::Member("retainer_github_id", &R::retainer_github_id).Required(),
      json::Member("source_session_id", &R::source_session_id).Required(),
      json::Member("source_eval_run_id", &R::source_eval_run_id).Required(),
      json::Member("retained_at", &R::retained_at).Required());
};

// The aggregated result of an evaluation, in three versions. The daemon
// posts the third; the first is only the declared type of a reply member that
// is always null, the second only part of the contract.
struct SessionEvalCompletedPayload {
  std::string eval_run_id;
  std::string judge_model;
  std::vector<EvalCategoryResult> categories;
  int32_t overall_score = 0;
  std::string summary;
  std::optional<EvalRetrospective> retrospective;
  std::vector<EvalFactSnapshotPayload> facts_used;

  bool operator==(const SessionEvalCompletedPayload&) const = default;

  using R = SessionEvalCompletedPayload;
  static constexpr auto kJson = json::Record(
      "SessionEvalCompletedPayload", json::Member("eval_run_id", &R::eval_run_id).Required(),
      json::Member("judge_model", &R::judge_model).Required(), json::Member("categories", &R::categories),
      json::Member("overall_score", &R::overall_score).Required(), json::Member("summary", &R::summary).Required(),
      json::Member("retrospective", &R::retrospective), json::Member("facts_used", &R::facts_used));
};

struct SessionEvalCompletedPayloadV2 {
  std::string eval_run_id;
  std::string judge_model;
  std::vector<EvalCategoryResult> categories;
  int32_t overall_score = 0;
  std::string summary;
  std::optional<EvalRetrospectiveV2> retrospective;
  std::vector<EvalFactSnapshotPayload> facts_used;

  bool operator==(const SessionEvalCompletedPayloadV2&) const = default;

  using R = SessionEvalCompletedPayloadV2;
  static constexpr auto kJson = json::Record(
      "SessionEvalCompletedPayloadV2", json::Member("eval_run_id", &R::eval_run_id).Required(),
      json::Member("judge_model", &R::judge_model).Required(), json::Member("categories", &R::categories),
      json::Member("overall_score", &R::overall_score).Required(), json::Member("summary", &R::summary).Required(),
      json::Member("retrospective", &R::retrospective), json::Member("facts_used", &R::facts_used));
};

struct SessionEvalCompletedPayloadV3 {
  std::string eval_run_id;
  std::string judge_model;
  std::vector<EvalCategoryResult> categories;
  int32_t overall_score = 0;
  std::string summary;
  std::optional<EvalRetrospectiveV2> retrospective;
  std::optional<std::string> retrospective_prompt_version;
  std::vector<EvalFactSnapshotPayload> facts_used;

  bool operator==(const SessionEvalCompletedPayloadV3&) const = default;

  using R = SessionEvalCompletedPayloadV3;
  static constexpr auto kJson = json::Record(
      "SessionEvalCompletedPayloadV3", json::Member("eval_run_id", &R::eval_run_id).Required(),
      json::Member("judge_model", &R::judge_model).Required(), json::Member("categories", &R::categories),
      json::Member("overall_score", &R::overall_score).Required(), json::Member("summary", &R::summary).Required(),
      json::Member("retrospective", &R::retrospective),
      json::Member("retrospective_prompt_version", &R::retrospective_prompt_version),
      json::Member("facts_used", &R::facts_used));
};

// ---- The catalog and the context as the server answers them ----

// Reads and checks the answer to the catalog request: the first check that
// fails gives the error's message, the text the evaluation reports. A body
// that does not read as a catalog (an advertisement without one of its
// required members among them) is "eval catalog response was not valid
// JSON: " and the reader's message. A
// refused catalog is never used, so that a run never starts on half a
// catalog.
Result<EvalCatalogDto> CheckEvalCatalog(int http_status, std::string_view body);

// Reads the answer to the evaluation-context request of the legacy route.
// An empty trace is refused: there is nothing to evaluate.
Result<EvalContextResult> CheckEvalContext(int http_status, std::string_view body);

// ---- Reconciliation ----

// The question the daemon runs for a catalog entry.
EvalQuestionDto QuestionFromCatalog(const EvalCatalogQuestionDto& entry);

// The questions the daemon runs: for each selected question, in the order
// selected, the catalog entry of the same id and nothing else of the
// server's copy. An id missing from the catalog fails the preparation.
Result<std::vector<EvalQuestionDto>> ReconcileQuestions(const EvalCatalogDto& catalog,
                                                        const std::vector<EvalQuestionDto>& selected);

// The reconciled question of a run-question command, or null.
const EvalQuestionDto* FindReconciledQuestion(const std::vector<EvalQuestionDto>& reconciled, std::string_view id);

// The question text handed to a judge that works with its tools: the full
// text when there is one, else the prompt.
const std::string& QuestionTextForToolJudge(const EvalQuestionDto& question);

// ---- Aggregation ----

// A judge's answer without the code fence around it: a text that starts
// with "```" loses its first line and a closing "```", then the white space
// at both ends. Any other text is returned as it is.
std::string_view StripCodeFences(std::string_view text);

// "pass" for 4 or more, "warn" for 2 or 3, "fail" otherwise.
std::string_view VerdictForScore(int32_t score);

// The mean of `count` scores summing to `sum`, rounded to the nearest
// integer with ties to the even one. `count` is positive.
int32_t RoundedMean(int64_t sum, int64_t count);

// Where a category sorts in the evaluation taxonomy (lower first).
using CategoryOrder = std::function<int32_t(std::string_view category)>;

// The taxonomy of a run: a category's place among the categories in the
// order its questions first name them, from 0; 99 for one no question has.
int32_t CategoryOrderFromTaxonomy(std::string_view category, const std::vector<EvalQuestionDto>& questions);

// The third payload version from the finalize command's verdicts. With no
// verdict at all nothing is built: "all judge invocations failed".
Result<SessionEvalCompletedPayloadV3> AggregateEvaluation(
    const std::vector<EvalQuestionVerdict>& verdicts, const std::vector<EvalQuestionDto>& reconciled,
    std::string_view eval_run_id, std::string_view judge_model, const CategoryOrder& category_order,
    std::optional<EvalRetrospectiveV2> retrospective, std::optional<std::string> retrospective_prompt_version);

// ---- The judge's answers (untrusted: bounded, and never an exception) ----

// The most entries a reader keeps of any list the judge gives.
inline constexpr size_t kMaxJudgeListEntries = 16;

// The retrospective in the judge's answer, or null when the answer is not a
// JSON object. An "overall" that is no string reads as the empty text.
std::optional<EvalRetrospectiveV2> ParseRetrospectiveV2(std::string_view answer);

// The fact the judge's verdict answer asks to retain under "retain_fact", or
// null when it names none.
std::optional<JudgeFactPayload> ExtractRetainFact(std::string_view answer, std::string_view category,
                                                  std::string_view eval_run_id);

}  // namespace drav
