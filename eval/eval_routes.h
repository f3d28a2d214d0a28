#pragma once

// The two ways a server-driven evaluation is judged, as the evaluation
// runner calls them. The legacy route keeps the session's trace in an
// `EvalLegacyContext` (`EvalService::EvalContext`, EvalService being the
// legacy route); the evidence route holds a server-side evidence scope in an
// `EvidenceRunSetup`. A call answers an error for a failure of its work (a
// cancellation is an error whose reason is kCancelled), an empty optional
// when it found nothing to go on (the observer has been told why), and the
// value otherwise.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/config/profile.h"
#include "core/http/http_handler.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"
#include "eval/eval_legacy_context.h"
#include "eval/eval_observer.h"

namespace drav {

class EvidenceRunSetup;
struct EvidenceQuestionOutcome;
class HarnessRegistry;
class RepoEvalContextSource;

// What a prepare of either route is given.
struct EvalPrepareRequest {
  std::string server_url;
  Profile profile;
  std::string session_id;
  std::vector<EvalQuestionDto> questions;
  std::string model;
  std::string eval_run_id;
  bool chain = false;                      // legacy only
  std::optional<int64_t> threshold_bytes;  // legacy only
};

// A legacy question's outcome: an assessment or a failure, and the judge's
// token counts.
struct EvalLegacyQuestionOutcome {
  std::optional<EvalQuestionAssessment> assessment;
  std::optional<EvalQuestionFailure> failure;
  EvalUsage usage;
  // With a failure: what the daemon saw end the question, as one line that
  // may quote the judge's output.
  std::optional<std::string> cause;
};

class IEvalLegacyRoute {
 public:
  virtual ~IEvalLegacyRoute() = default;
  virtual boost::asio::awaitable<Result<std::optional<EvalLegacyContext>>> PrepareAsync(
      const HttpClient& client, const HarnessRegistry& harnesses, const EvalPrepareRequest& request,
      const EvalCatalogDto& catalog, const RepoEvalContextSource& repo_context, IEvalObserver& observer,
      const Clock& clock, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<EvalLegacyQuestionOutcome>> RunQuestionAsync(
      const EvalLegacyContext& context, const HttpClient& client, std::string server_url, EvalQuestionDto question,
      std::string model, int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock,
      CancelToken cancel) = 0;
  // The version-1 finalize over the server's verdicts: the aggregate, or
  // none when nothing could be posted.
  virtual boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeAsync(
      const EvalLegacyContext& context, const HttpClient& client, std::string server_url,
      std::vector<EvalQuestionVerdict> verdicts, std::string model, IEvalObserver& observer, const Clock& clock,
      CancelToken cancel) = 0;
  // The version-2 finalize over assessments and failures.
  virtual boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeV2Async(
      const EvalLegacyContext& context, const HttpClient& client, std::string server_url,
      std::vector<EvalQuestionAssessment> assessments, std::vector<EvalQuestionFailure> failures, std::string model,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) = 0;
};

class IEvalEvidenceRoute {
 public:
  virtual ~IEvalEvidenceRoute() = default;
  // `run_root` is the owner-only directory under which the run's private
  // directory is made.
  virtual boost::asio::awaitable<Result<std::unique_ptr<EvidenceRunSetup>>> PrepareEvidenceAsync(
      const HttpClient& client, const HarnessRegistry& harnesses, const EvalPrepareRequest& request,
      const EvalCatalogDto& catalog, const std::filesystem::path& run_root, const RepoEvalContextSource& repo_context,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<EvidenceQuestionOutcome>> RunEvidenceQuestionAsync(
      EvidenceRunSetup& setup, std::string server_url, EvalCatalogQuestionDto question, std::string model,
      int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeEvidenceAsync(
      EvidenceRunSetup& setup, const HttpClient& client, std::string server_url,
      std::vector<EvalQuestionAssessment> assessments, std::vector<EvalQuestionFailure> failures, std::string model,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) = 0;
  // Gives back a setup that will not be kept: its scope hold, then its run
  // directory.
  virtual boost::asio::awaitable<void> DisposeSetupAsync(std::unique_ptr<EvidenceRunSetup> setup,
                                                         IEvalObserver& observer) = 0;
};

}  // namespace drav
