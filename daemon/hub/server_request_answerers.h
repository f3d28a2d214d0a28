#pragma once

// The server's requests that the daemon answers, grouped by the service
// that owns the work (the evaluation runner, the headless prompt runner,
// the daemon's local checkouts and reviewer models). Each request runs on
// its own task, so a long one does not hold up the commands.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/contracts/relay_records.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_command_records.h"
#include "core/wire/reviewer_model_records.h"

namespace drav {

// The evaluation runner's requests.
class IEvaluationRequests {
 public:
  virtual ~IEvaluationRequests() = default;
  virtual boost::asio::awaitable<PrepareResult> PrepareAsync(PrepareEvalCommand command) = 0;
  virtual boost::asio::awaitable<QuestionResult> RunQuestionAsync(RunQuestionCommand command) = 0;
  virtual boost::asio::awaitable<FinalizeResult> FinalizeAsync(FinalizeEvalCommand command) = 0;
  virtual boost::asio::awaitable<void> CancelAsync(CancelEvalCommand command) = 0;
  // The version-2 route: a question's assessment or failure with the
  // judge's token counts, and the finalize step over the server's lists.
  virtual boost::asio::awaitable<QuestionResultV2> RunQuestionV2Async(RunQuestionCommand command) = 0;
  virtual boost::asio::awaitable<FinalizeResult> FinalizeV2Async(FinalizeEvalV2Command command) = 0;
};

// The headless prompt runner's requests.
class IHeadlessPromptRequests {
 public:
  virtual ~IHeadlessPromptRequests() = default;
  virtual boost::asio::awaitable<HeadlessPromptResponse> RunAsync(RunHeadlessPromptArgs args) = 0;
  virtual boost::asio::awaitable<void> CancelAsync(CancelHeadlessPromptArgs args) = 0;
};

// What the daemon answers about its own machine: reviewer models, local
// checkouts of a remote, and whether a directory may be borrowed.
class ILocalSourceRequests {
 public:
  virtual ~ILocalSourceRequests() = default;
  virtual boost::asio::awaitable<ReviewerModelResolveResponseV1> ResolveReviewerModelAsync(
      ReviewerModelResolveRequestV1 request) = 0;
  // A failure (the index unreadable, the daemon stopping) fails the invocation.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> FindRepoForRemoteAsync(
      FindRepoForRemoteRequest request) = 0;
  // `directory` is the directory to probe.
  virtual boost::asio::awaitable<BorrowProbeResult> ProbeBorrowSourceAsync(std::string directory) = 0;
};

// Every answering service.
struct ServerRequestAnswerers {
  Shared<IEvaluationRequests> evaluations;
  Shared<IHeadlessPromptRequests> headless_prompts;
  Shared<ILocalSourceRequests> local_sources;
};

// The answers a service that is not built gives.
struct ServerRequestDefaults {
  static constexpr std::string_view kNoHandler = "no handler";

  static PrepareResult Prepare();
  static QuestionResult Question();
  static FinalizeResult Finalize();
  static HeadlessPromptResponse HeadlessPrompt();
  // A failure "chat_error" for the command's question, no assessment and no
  // tokens.
  static QuestionResultV2 QuestionV2(const RunQuestionCommand& command);
};

}  // namespace drav
