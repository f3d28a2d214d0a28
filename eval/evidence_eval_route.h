#pragma once

// The evidence route of a server-driven evaluation: the preparation that
// holds the session's evidence scope, chooses between the one-shot and the
// retrieval judge and builds the orientation; one question's judge run,
// read back through its ledger, certified and measured; and the finalize
// step (aggregate, retrospective, retained facts, upload), each server step
// after a check that the scope still stands. A moved scope ends the run
// with nothing uploaded.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eval/eval_routes.h"
#include "eval/evidence_run_context.h"

namespace drav {

class ClaudeCliRunner;
class IEnvironmentLookup;
class JudgeToolsCommand;

class EvidenceEvalRoute final : public IEvalEvidenceRoute {
 public:
  static constexpr int32_t kRetrospectiveMaxTurns = 3;
  static constexpr int64_t kCharsPerToken = 4;
  static constexpr std::chrono::seconds kRetrospectiveHeadroom{1020};
  static constexpr std::chrono::seconds kPreDrainHeadroom{60};

  // `judge` runs every judge and the retrospective; `environment` gives the
  // trace token budget; `tools_command` starts the judge's evidence server.
  // The references outlive the route.
  EvidenceEvalRoute(const ClaudeCliRunner& judge, const IEnvironmentLookup& environment,
                    const JudgeToolsCommand& tools_command);

  boost::asio::awaitable<Result<std::unique_ptr<EvidenceRunSetup>>> PrepareEvidenceAsync(
      const HttpClient& client, const HarnessRegistry& harnesses, const EvalPrepareRequest& request,
      const EvalCatalogDto& catalog, const std::filesystem::path& run_root, const RepoEvalContextSource& repo_context,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) override;
  boost::asio::awaitable<Result<EvidenceQuestionOutcome>> RunEvidenceQuestionAsync(
      EvidenceRunSetup& setup, std::string server_url, EvalCatalogQuestionDto question, std::string model,
      int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock, CancelToken cancel) override;
  boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeEvidenceAsync(
      EvidenceRunSetup& setup, const HttpClient& client, std::string server_url,
      std::vector<EvalQuestionAssessment> assessments, std::vector<EvalQuestionFailure> failures, std::string model,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) override;
  boost::asio::awaitable<void> DisposeSetupAsync(std::unique_ptr<EvidenceRunSetup> setup,
                                                 IEvalObserver& observer) override;

  // The buffered facts discarded and "evidence scope moved" reported: the
  // end of a run whose scope moved.
  static std::optional<SessionEvalCompletedPayloadV4> ScopeMoved(EvidenceRunSetup& setup, IEvalObserver& observer);
  // The aggregate with no facts used, "coverage-v2" and the scope's version.
  static SessionEvalCompletedPayloadV4 EvidenceAggregate(const EvidenceRunSetup& setup,
                                                         const std::vector<EvalQuestionAssessment>& assessments,
                                                         const std::vector<EvalQuestionFailure>& failures,
                                                         std::string_view model);
  // The judge model's trace token budget in characters, at most the
  // advertised one-shot limit, less the repository block; never below 0.
  static int32_t OneShotBudgetChars(int32_t trace_token_budget, int32_t one_shot_limit_chars,
                                    std::string_view repo_context);

 private:
  // The retrospective of a run with an assessed question, when the scope
  // holds for it: false when the scope moved. `may_drain` says whether the
  // retained facts may still be drained.
  boost::asio::awaitable<Result<bool>> RetrospectAsync(EvidenceRunSetup& setup, std::string_view model,
                                                       const SessionEvalCompletedPayloadV4& payload,
                                                       const std::vector<EvalQuestionAssessment>& assessments,
                                                       std::optional<EvalRetrospectiveV2>& retrospective,
                                                       bool& may_drain, IEvalObserver& observer, const Clock& clock,
                                                       CancelToken cancel) const;
  boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> RunRetrospectiveAsync(
      const EvidenceRunSetup& setup, std::string_view model, const SessionEvalCompletedPayloadV4& payload,
      const std::vector<EvalQuestionAssessment>& assessments, std::string evidence, IEvalObserver& observer,
      const Clock& clock, CancelToken cancel) const;

  const ClaudeCliRunner& judge_;
  const IEnvironmentLookup& environment_;
  const JudgeToolsCommand& tools_command_;
};

}  // namespace drav
