#include "daemon/hub/server_request_answerers.h"

namespace drav {

namespace asio = boost::asio;

PrepareResult ServerRequestDefaults::Prepare() { return PrepareResult{.error = std::string(kNoHandler)}; }

QuestionResult ServerRequestDefaults::Question() { return QuestionResult{.error = std::string(kNoHandler)}; }

FinalizeResult ServerRequestDefaults::Finalize() { return FinalizeResult{.error = std::string(kNoHandler)}; }

HeadlessPromptResponse ServerRequestDefaults::HeadlessPrompt() {
  return HeadlessPromptResponse{.started = false, .error = std::string(kNoHandler)};
}

QuestionResultV2 ServerRequestDefaults::QuestionV2(const RunQuestionCommand& command) {
  return QuestionResultV2{.failure = EvalQuestionFailure{.category = command.question.category,
                                                         .question_id = command.question.id,
                                                         .code = "chat_error"},
                          .error = std::string(kNoHandler)};
}

asio::awaitable<PrepareResult> NoEvaluationRunner::PrepareAsync(PrepareEvalCommand) {
  co_return ServerRequestDefaults::Prepare();
}

asio::awaitable<QuestionResult> NoEvaluationRunner::RunQuestionAsync(RunQuestionCommand) {
  co_return ServerRequestDefaults::Question();
}

asio::awaitable<FinalizeResult> NoEvaluationRunner::FinalizeAsync(FinalizeEvalCommand) {
  co_return ServerRequestDefaults::Finalize();
}

asio::awaitable<void> NoEvaluationRunner::CancelAsync(CancelEvalCommand) { co_return; }

asio::awaitable<QuestionResultV2> NoEvaluationRunner::RunQuestionV2Async(RunQuestionCommand command) {
  co_return ServerRequestDefaults::QuestionV2(command);
}

asio::awaitable<FinalizeResult> NoEvaluationRunner::FinalizeV2Async(FinalizeEvalV2Command) {
  co_return ServerRequestDefaults::Finalize();
}

}  // namespace drav
