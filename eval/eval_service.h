#pragma once

// The legacy evaluation route: the judge's time limits, the legacy verdict
// schema and the trace budget (how every route sets its judge up is
// JudgeSetup). The service keeps no state
// between calls: a run's state is its EvalContext, kept by the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/environment_lookup.h"
#include "core/config/profile.h"
#include "core/harness/headless_cli_run.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"
#include "eval/eval_legacy_context.h"
#include "eval/eval_observer.h"
#include "eval/eval_retrospective.h"
#include "eval/eval_routes.h"

namespace drav {

class ClaudeCliRunner;
class HarnessRegistry;
class JudgeToolsCommand;

class EvalService final : public IEvalLegacyRoute {
 public:
  static constexpr std::chrono::minutes kToolsJudgeTimeout{10};
  static constexpr std::chrono::minutes kTextJudgeTimeout{5};
  static constexpr int32_t kDefaultTraceTokenBudget = 200000;
  static constexpr std::string_view kTraceTokenBudgetVariable = "DRAV_EVAL_TRACE_TOKEN_BUDGET";
  // The JSON schema every legacy judge run answers to.
  static const std::string& LegacyVerdictSchema();

  // What a legacy run keeps between its prepare, question and finalize
  // steps.
  using EvalContext = EvalLegacyContext;

  static constexpr std::string_view kTextRoute = "legacy_text";
  static constexpr std::string_view kToolsRoute = "legacy_tools";
  static constexpr int32_t kTextJudgeTurns = 3;
  static constexpr int32_t kToolsJudgeTurns = 15;
  static constexpr double kToolsJudgeSpendLimitUsd = 1.0;

  // `judge` runs Claude Code for every question and retrospective;
  // `environment` gives the trace budget; `tools_command` starts the judge
  // MCP server. The references outlive the service.
  EvalService(const ClaudeCliRunner& judge, const IEnvironmentLookup& environment,
              const JudgeToolsCommand& tools_command);

  // GET <server>/api/sessions/<id>/eval-context, then the repository block,
  // the trace budget and the questions reconciled with the catalog. A
  // refusal is reported through OnFailed and answers none.
  boost::asio::awaitable<Result<std::optional<EvalContext>>> PrepareAsync(
      const HttpClient& client, const HarnessRegistry& harnesses, const EvalPrepareRequest& request,
      const EvalCatalogDto& catalog, const RepoEvalContextSource& repo_context, IEvalObserver& observer,
      const Clock& clock, CancelToken cancel) override;
  // One judge run: with the trace in the prompt, or with the judge's
  // read-only session tools when the question asks for them or the trace is
  // over the budget (a failure, with no judge started, when the tools'
  // command is missing). A judge problem is a failure record, never an
  // error.
  boost::asio::awaitable<Result<EvalLegacyQuestionOutcome>> RunQuestionAsync(
      const EvalContext& context, const HttpClient& client, std::string server_url, EvalQuestionDto question,
      std::string model, int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock,
      CancelToken cancel) override;
  // Aggregates, runs the retrospective, posts the result and reports
  // exactly one of OnFinished or OnFailed.
  boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeAsync(
      const EvalContext& context, const HttpClient& client, std::string server_url,
      std::vector<EvalQuestionVerdict> verdicts, std::string model, IEvalObserver& observer, const Clock& clock,
      CancelToken cancel) override;
  boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeV2Async(
      const EvalContext& context, const HttpClient& client, std::string server_url,
      std::vector<EvalQuestionAssessment> assessments, std::vector<EvalQuestionFailure> failures, std::string model,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) override;

  // "judge_timeout", "verdict_parse_failed" or "chat_error".
  static std::string_view LegacyFailureCode(ClaudeCliFailure failure);
  // The coverage of a text-route verdict: what the server's compaction left
  // out of the embedded trace; none when the trace is not embedded or its
  // plan discovery was incomplete.
  static std::optional<EvalEvidenceCoverage> CoverageForTextPath(const EvalContext& context,
                                                                 const EvalQuestionDto& question);
  // <server>/api/sessions/<encoded id>/eval-context with its query.
  static std::string EvalContextUrl(std::string_view server_url, std::string_view encoded_session_id, bool chain,
                                    std::optional<int64_t> threshold);

  // `DRAV_EVAL_TRACE_TOKEN_BUDGET` when it reads as an integer above 0
  // (white space and a sign allowed around it), else the default.
  static int32_t TraceTokenBudget(const IEnvironmentLookup& environment);

 private:
  const ClaudeCliRunner& judge_;
  const IEnvironmentLookup& environment_;
  const JudgeToolsCommand& tools_command_;
  LegacyRetrospective retrospective_;
};

}  // namespace drav
