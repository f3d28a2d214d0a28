#pragma once

// The daemon's side of a server-driven evaluation run: a prepare, then one
// question command per question, then a finalize; a cancel at any time.
// The prepare chooses the route (the legacy route when the catalog does not
// offer the evidence route or the run asks for the session chain) and keeps
// what it made in the cache under the run id; the other commands find it
// there. Evidence phases run under a lease of their run and within their
// budgets (prepare 45 s, question 13 min, finalize 17 min); a budget or a
// lease cancellation counts only while the daemon is not stopping. Every
// failure of a step becomes its reply; a step's progress goes to the
// server through its own relay.
//
// Evidence run directories are made under one owner-only root, swept once
// at construction for stale ones.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/config/profile.h"
#include "core/http/brindaval_server.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/eval/daemon_eval_observer.h"
#include "daemon/eval/eval_context_cache.h"
#include "daemon/hub/server_request_answerers.h"
#include "eval/eval_routes.h"

namespace drav {

class HarnessRegistry;
class ILineRedactor;
class RepoEvalContextSource;

// What the runner works with; each outlives it.
struct EvalRunnerParts {
  Shared<IEvalProgressHub> hub;
  EvalContextCache& cache;
  const HarnessRegistry& harnesses;
  IBrindavalHttpClient& http;
  AdmissionFence& admission;
  IEvalLegacyRoute& legacy;
  IEvalEvidenceRoute& evidence;
  const RepoEvalContextSource& repo_context;
  const Clock& clock;
  // What a failed question's reply quotes of its judge passes through it.
  const ILineRedactor& redactor;
};

struct EvalRunnerSettings {
  // Trailing "/" are dropped.
  std::string server_url;
  Profile profile;
  // Made owner-only if missing: "<state>/eval-runs".
  std::string run_root;
};

class EvalRunner final : public IEvaluationRequests {
 public:
  static constexpr std::chrono::seconds kPrepareBudget{45};
  static constexpr std::chrono::seconds kQuestionBudget{60 + 600 + 30 + 90};
  static constexpr std::chrono::seconds kFinalizeBudget{60 + 900 + 60};

  static constexpr std::string_view kContextNotCached = "context not cached (prepare missing or expired)";
  static constexpr std::string_view kCancelledOrReplaced = "the eval run was cancelled or replaced";

  // `stopping`: cancelled when the daemon stops.
  EvalRunner(boost::asio::any_io_executor executor, EvalRunnerParts parts, EvalRunnerSettings settings,
             CancelToken stopping, Logger logger);

  boost::asio::awaitable<PrepareResult> PrepareAsync(PrepareEvalCommand command) override;
  boost::asio::awaitable<QuestionResult> RunQuestionAsync(RunQuestionCommand command) override;
  boost::asio::awaitable<FinalizeResult> FinalizeAsync(FinalizeEvalCommand command) override;
  boost::asio::awaitable<void> CancelAsync(CancelEvalCommand command) override;
  boost::asio::awaitable<QuestionResultV2> RunQuestionV2Async(RunQuestionCommand command) override;
  boost::asio::awaitable<FinalizeResult> FinalizeV2Async(FinalizeEvalV2Command command) override;

  const std::string& RunRoot() const { return settings_.run_root; }

 private:
  std::unique_ptr<DaemonEvalObserver> Relay(const std::string& run_id, const std::string& session_id,
                                            bool quiet_questions) const;
  EvalPrepareRequest PrepareRequest(const PrepareEvalCommand& command) const;
  // A question reply's error: none without a failure, else "judge did not
  // produce a verdict" followed by the redacted cause.
  std::optional<std::string> NoVerdictText(const std::optional<EvalQuestionFailure>& failure,
                                           const std::optional<std::string>& cause) const;
  boost::asio::awaitable<PrepareResult> PrepareAdmittedAsync(PrepareEvalCommand command);
  boost::asio::awaitable<QuestionResult> RunQuestionTrackedAsync(RunQuestionCommand command);
  boost::asio::awaitable<QuestionResultV2> RunQuestionV2TrackedAsync(RunQuestionCommand command);
  boost::asio::awaitable<QuestionResultV2> RunEvidenceQuestionAsync(EvalContextCache::EvidenceRunLease& lease,
                                                                    const RunQuestionCommand& command);
  boost::asio::awaitable<FinalizeResult> FinalizeTrackedAsync(FinalizeEvalCommand command);
  boost::asio::awaitable<FinalizeResult> FinalizeV2TrackedAsync(FinalizeEvalV2Command command);
  boost::asio::awaitable<FinalizeResult> FinalizeEvidenceAsync(EvalContextCache::EvidenceRunLease& lease,
                                                               const FinalizeEvalV2Command& command);

  boost::asio::any_io_executor executor_;
  EvalRunnerParts parts_;
  EvalRunnerSettings settings_;
  CancelToken stopping_;
  Logger logger_;
};

}  // namespace drav
