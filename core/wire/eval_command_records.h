#pragma once

// The server's evaluation commands on the control hub, the daemon's replies
// and the progress events it sends back, with the replies as functions of
// the situation the daemon is in.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {

// ---- Commands (server to daemon) ----

struct PrepareEvalCommand {
  std::string eval_run_id;
  std::string session_id;
  std::string model;
  bool chain = false;
  std::optional<int32_t> threshold_bytes;
  std::vector<EvalQuestionDto> questions;  // only their ids are used

  bool operator==(const PrepareEvalCommand&) const = default;

  using R = PrepareEvalCommand;
  static constexpr auto kJson = json::Record(
      "PrepareEvalCommand", json::Member("eval_run_id", &R::eval_run_id), json::Member("session_id", &R::session_id),
      json::Member("model", &R::model), json::Member("chain", &R::chain),
      json::Member("threshold_bytes", &R::threshold_bytes), json::Member("questions", &R::questions));
};

// The argument of both question commands.
struct RunQuestionCommand {
  std::string eval_run_id;
  EvalQuestionDto question;
  int32_t index = 0;
  int32_t total = 0;

  bool operator==(const RunQuestionCommand&) const = default;

  using R = RunQuestionCommand;
  static constexpr auto kJson = json::Record(
      "RunQuestionCommand", json::Member("eval_run_id", &R::eval_run_id), json::Member("question", &R::question),
      json::Member("index", &R::index), json::Member("total", &R::total));
};

struct FinalizeEvalCommand {
  std::string eval_run_id;
  std::vector<EvalQuestionVerdict> verdicts;
  std::string model;

  bool operator==(const FinalizeEvalCommand&) const = default;

  using R = FinalizeEvalCommand;
  static constexpr auto kJson = json::Record(
      "FinalizeEvalCommand", json::Member("eval_run_id", &R::eval_run_id), json::Member("verdicts", &R::verdicts),
      json::Member("model", &R::model));
};

struct CancelEvalCommand {
  std::string eval_run_id;

  bool operator==(const CancelEvalCommand&) const = default;

  static constexpr auto kJson =
      json::Record("CancelEvalCommand", json::Member("eval_run_id", &CancelEvalCommand::eval_run_id));
};

// ---- Replies (daemon to server) ----

// The route words of a prepared run.
inline constexpr std::string_view kEvalRouteLegacy = "legacy";
inline constexpr std::string_view kEvalRouteEvidenceOneShot = "evidence_one_shot";
inline constexpr std::string_view kEvalRouteEvidenceRetrieval = "evidence_retrieval";

struct PrepareResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> canonical_session_id;
  int32_t trace_entries = 0;
  int32_t trace_chars = 0;
  int32_t tool_results_total = 0;
  int32_t tool_results_truncated = 0;
  int64_t bytes_saved = 0;
  std::optional<std::string> evidence_scope_version;
  std::optional<std::string> route;
  std::optional<int32_t> source_count;
  std::optional<json::DateTimeOffset> expires_at;

  bool operator==(const PrepareResult&) const = default;

  using R = PrepareResult;
  static constexpr auto kJson = json::Record(
      "PrepareResult", json::Member("success", &R::success), json::Member("error", &R::error),
      json::Member("canonical_session_id", &R::canonical_session_id),
      json::Member("trace_entries", &R::trace_entries), json::Member("trace_chars", &R::trace_chars),
      json::Member("tool_results_total", &R::tool_results_total),
      json::Member("tool_results_truncated", &R::tool_results_truncated),
      json::Member("bytes_saved", &R::bytes_saved),
      json::Member("evidence_scope_version", &R::evidence_scope_version).OmitWhenNull(),
      json::Member("route", &R::route).OmitWhenNull(), json::Member("source_count", &R::source_count).OmitWhenNull(),
      json::Member("expires_at", &R::expires_at).OmitWhenNull());
};

struct QuestionResult {
  bool success = false;
  std::optional<EvalQuestionVerdict> verdict;
  std::optional<std::string> error;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  bool operator==(const QuestionResult&) const = default;

  using R = QuestionResult;
  static constexpr auto kJson = json::Record(
      "QuestionResult", json::Member("success", &R::success), json::Member("verdict", &R::verdict),
      json::Member("error", &R::error), json::Member("input_tokens", &R::input_tokens),
      json::Member("output_tokens", &R::output_tokens));
};

// The answer of both finalize commands. The result itself goes to the server
// over HTTP, so `aggregate` is always null in what the daemon sends.
struct FinalizeResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<SessionEvalCompletedPayload> aggregate;

  bool operator==(const FinalizeResult&) const = default;

  using R = FinalizeResult;
  static constexpr auto kJson = json::Record("FinalizeResult", json::Member("success", &R::success),
                                             json::Member("error", &R::error),
                                             json::Member("aggregate", &R::aggregate));
};

// ---- Progress events (daemon to server, one-way, named after the record) ----

struct EvalStarted {
  std::string eval_run_id;
  std::string session_id;
  std::string judge_model;
  int32_t total_questions = 0;

  bool operator==(const EvalStarted&) const = default;

  using R = EvalStarted;
  static constexpr auto kJson = json::Record(
      "EvalStarted", json::Member("eval_run_id", &R::eval_run_id), json::Member("session_id", &R::session_id),
      json::Member("judge_model", &R::judge_model), json::Member("total_questions", &R::total_questions));
};

struct EvalQuestionStarted {
  std::string eval_run_id;
  std::string session_id;
  int32_t index = 0;
  int32_t total = 0;
  std::string category;
  std::string question_id;

  bool operator==(const EvalQuestionStarted&) const = default;

  using R = EvalQuestionStarted;
  static constexpr auto kJson = json::Record(
      "EvalQuestionStarted", json::Member("eval_run_id", &R::eval_run_id),
      json::Member("session_id", &R::session_id), json::Member("index", &R::index), json::Member("total", &R::total),
      json::Member("category", &R::category), json::Member("question_id", &R::question_id));
};

struct EvalQuestionCompleted {
  std::string eval_run_id;
  std::string session_id;
  int32_t index = 0;
  int32_t total = 0;
  std::string category;
  std::string question_id;
  std::optional<int32_t> score;
  std::optional<std::string> verdict;
  std::optional<std::string> outcome;

  bool operator==(const EvalQuestionCompleted&) const = default;

  using R = EvalQuestionCompleted;
  static constexpr auto kJson = json::Record(
      "EvalQuestionCompleted", json::Member("eval_run_id", &R::eval_run_id),
      json::Member("session_id", &R::session_id), json::Member("index", &R::index), json::Member("total", &R::total),
      json::Member("category", &R::category), json::Member("question_id", &R::question_id),
      json::Member("score", &R::score), json::Member("verdict", &R::verdict), json::Member("outcome", &R::outcome));
};

struct EvalQuestionFailed {
  std::string eval_run_id;
  std::string session_id;
  int32_t index = 0;
  int32_t total = 0;
  std::string category;
  std::string question_id;
  std::string reason;

  bool operator==(const EvalQuestionFailed&) const = default;

  using R = EvalQuestionFailed;
  static constexpr auto kJson = json::Record(
      "EvalQuestionFailed", json::Member("eval_run_id", &R::eval_run_id), json::Member("session_id", &R::session_id),
      json::Member("index", &R::index), json::Member("total", &R::total), json::Member("category", &R::category),
      json::Member("question_id", &R::question_id), json::Member("reason", &R::reason));
};

struct EvalFinished {
  std::string eval_run_id;
  std::string session_id;
  std::optional<int32_t> overall_score;
  std::string summary;

  bool operator==(const EvalFinished&) const = default;

  using R = EvalFinished;
  static constexpr auto kJson = json::Record(
      "EvalFinished", json::Member("eval_run_id", &R::eval_run_id), json::Member("session_id", &R::session_id),
      json::Member("overall_score", &R::overall_score), json::Member("summary", &R::summary));
};

struct EvalFailed {
  std::string eval_run_id;
  std::string session_id;
  std::string reason;

  bool operator==(const EvalFailed&) const = default;

  using R = EvalFailed;
  static constexpr auto kJson =
      json::Record("EvalFailed", json::Member("eval_run_id", &R::eval_run_id),
                   json::Member("session_id", &R::session_id), json::Member("reason", &R::reason));
};

// The three retrospective events put the session first.
struct EvalRetrospectiveStarted {
  std::string session_id;
  std::string eval_run_id;

  bool operator==(const EvalRetrospectiveStarted&) const = default;

  using R = EvalRetrospectiveStarted;
  static constexpr auto kJson = json::Record("EvalRetrospectiveStarted", json::Member("session_id", &R::session_id),
                                             json::Member("eval_run_id", &R::eval_run_id));
};

struct EvalRetrospectiveCompleted {
  std::string session_id;
  std::string eval_run_id;

  bool operator==(const EvalRetrospectiveCompleted&) const = default;

  using R = EvalRetrospectiveCompleted;
  static constexpr auto kJson = json::Record("EvalRetrospectiveCompleted",
                                             json::Member("session_id", &R::session_id),
                                             json::Member("eval_run_id", &R::eval_run_id));
};

struct EvalRetrospectiveFailed {
  std::string session_id;
  std::string eval_run_id;
  std::string reason;

  bool operator==(const EvalRetrospectiveFailed&) const = default;

  using R = EvalRetrospectiveFailed;
  static constexpr auto kJson =
      json::Record("EvalRetrospectiveFailed", json::Member("session_id", &R::session_id),
                   json::Member("eval_run_id", &R::eval_run_id), json::Member("reason", &R::reason));
};

// ---- The answers ----

// "<type>: <message>": how an unexpected error is answered.
std::string UnexpectedEvalErrorText(const std::exception& error);

// The evidence route is taken when the catalog offers it and the command
// does not ask for the session chain.
bool UsesEvidenceRoute(const EvalCatalogDto& catalog, const PrepareEvalCommand& command);

// Why a prepare failed, in the order the situations are met.
enum class PrepareEvalFailure {
  kNoHandler,               // no evaluation runner attached to the hub connection
  kRenaming,                // the daemon is being renamed and admits no new work
  kCatalogLoadFailed,       // the catalog did not load or failed its checks
  kEvidenceScopeFailed,     // evidence route: no evidence scope
  kEvidenceBudgetExceeded,  // evidence route: preparing ran out of its budget
  kContextLoadFailed,       // legacy route: no usable context, or reconciliation failed
};

PrepareResult PrepareFailed(PrepareEvalFailure why);
PrepareResult PrepareFailed(const std::exception& unexpected);

// A run prepared on the legacy route. `trace_chars` is the length, in UTF-16
// code units, of the context answer's text that the judge gets as the trace.
PrepareResult LegacyPrepared(const EvalContextResult& context, int32_t trace_chars);

// What an evidence scope contributes to the prepare answer.
struct EvidenceScopeFacts {
  std::string scope_version;
  std::string root_session_id;
  int32_t source_count = 0;
  json::DateTimeOffset expires_at;
};

// A run prepared on the evidence route; the trace counts are those of the
// one-shot trace, 0 when none was assembled.
PrepareResult EvidencePrepared(const EvidenceScopeFacts& scope, bool retrieval, int32_t trace_entries,
                               int32_t trace_chars);

// The verdict of an assessed question; none for any other outcome.
std::optional<EvalQuestionVerdict> VerdictFromAssessment(const EvalQuestionAssessment& assessment);

// "question not assessed: " + outcome.
std::string NotAssessedReason(std::string_view outcome);

enum class RunQuestionFailure {
  kNoHandler,         // no evaluation runner attached
  kContextNotCached,  // no prepared run under the run id
};

QuestionResult RunQuestionFailed(RunQuestionFailure why);
QuestionResult RunQuestionFailed(const std::exception& unexpected);
QuestionResult QuestionNotInReconciledCatalog(std::string_view question_id);

// The answer once the question ran: its assessment, or else the code of the
// question's failure (null when there is none either).
QuestionResult QuestionAnswered(const std::optional<EvalQuestionAssessment>& assessment,
                                const std::optional<std::string>& failure_code);

enum class FinalizeEvalFailure {
  kNoHandler,            // no evaluation runner attached
  kContextNotCached,     // no prepared run under the run id
  kFinalizeFailed,       // no payload was built, or the server did not accept it
  kBudgetExceeded,       // second version, evidence route: out of time
  kCancelledOrReplaced,  // second version, evidence route: the run was cancelled or replaced meanwhile
};

FinalizeResult FinalizeFailed(FinalizeEvalFailure why);
FinalizeResult FinalizeFailed(const std::exception& unexpected);
// Second version: every question failed and a failure-only result was posted.
FinalizeResult FailedRunPersisted(std::string_view summary);
FinalizeResult FinalizeSucceeded();

}  // namespace drav
