#pragma once

// The server's requests that the daemon answers, and the answers it gives
// when nothing answers them: each slot is filled by the service that owns
// the work (the evaluation runner, the headless prompt runner, the agent
// orchestrator), and a slot left empty gets the fixed answer below. The
// relayed decisions complete the pending prompts of the relay (relay_client.h).

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/contracts/relay_records.h"
#include "core/wire/eval_command_records.h"
#include "core/wire/reviewer_model_records.h"

namespace drav {

struct ServerRequestSlots {
  template <class Argument, class Answer>
  using Slot = std::function<boost::asio::awaitable<Answer>(Argument)>;

  Slot<PrepareEvalCommand, PrepareResult> prepare_eval;
  Slot<RunQuestionCommand, QuestionResult> run_question;
  Slot<FinalizeEvalCommand, FinalizeResult> finalize_eval;
  Slot<CancelEvalCommand, void> cancel_eval;
  Slot<RunHeadlessPromptArgs, HeadlessPromptResponse> run_headless_prompt;
  Slot<CancelHeadlessPromptArgs, void> cancel_headless_prompt;
  // The version-2 evaluation records belong to the evaluation service and
  // pass through here whole, as JSON text: the answer of RunQuestionV2 and
  // the argument of FinalizeEvalV2.
  Slot<RunQuestionCommand, std::string> run_question_v2;
  Slot<std::string, FinalizeResult> finalize_eval_v2;
  Slot<ReviewerModelResolveRequestV1, ReviewerModelResolveResponseV1> resolve_reviewer_model;
  // A failure (the index unreadable, the daemon stopping) fails the invocation.
  Slot<FindRepoForRemoteRequest, Result<std::vector<std::string>>> find_repo_for_remote;
  // The argument is the directory to probe.
  Slot<std::string, BorrowProbeResult> probe_borrow_source;
};

// The answers given for an empty slot.
struct ServerRequestDefaults {
  static constexpr std::string_view kNoHandler = "no handler";
  static constexpr std::string_view kReviewerPolicyVersion = "reviewer_model_resolve_v1";

  static PrepareResult Prepare();
  static QuestionResult Question();
  static FinalizeResult Finalize();
  static HeadlessPromptResponse HeadlessPrompt();
  // A failure "chat_error" for the command's question, as JSON text.
  static std::string QuestionV2(const RunQuestionCommand& command);
  static ReviewerModelResolveResponseV1 ReviewerModel(const ReviewerModelResolveRequestV1& request);
  static BorrowProbeResult BorrowProbe();
};

}  // namespace drav
