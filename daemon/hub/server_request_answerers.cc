#include "daemon/hub/server_request_answerers.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace drav {

namespace asio = boost::asio;

PrepareResult ServerRequestDefaults::Prepare() { return PrepareResult{.error = std::string(kNoHandler)}; }

QuestionResult ServerRequestDefaults::Question() { return QuestionResult{.error = std::string(kNoHandler)}; }

FinalizeResult ServerRequestDefaults::Finalize() { return FinalizeResult{.error = std::string(kNoHandler)}; }

HeadlessPromptResponse ServerRequestDefaults::HeadlessPrompt() {
  return HeadlessPromptResponse{.started = false, .error = std::string(kNoHandler)};
}

std::string ServerRequestDefaults::QuestionV2(const RunQuestionCommand& command) {
  // Only the members that say something: a reader takes the others as
  // empty.
  boost::json::object failure;
  failure["category"] = command.question.category;
  failure["question_id"] = command.question.id;
  failure["code"] = "chat_error";
  boost::json::object answer;
  answer["failure"] = std::move(failure);
  answer["error"] = kNoHandler;
  return boost::json::serialize(answer);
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

asio::awaitable<std::string> NoEvaluationRunner::RunQuestionV2Async(RunQuestionCommand command) {
  co_return ServerRequestDefaults::QuestionV2(command);
}

asio::awaitable<FinalizeResult> NoEvaluationRunner::FinalizeV2Async(std::string) {
  co_return ServerRequestDefaults::Finalize();
}

asio::awaitable<HeadlessPromptResponse> NoHeadlessPromptRunner::RunAsync(RunHeadlessPromptArgs) {
  co_return ServerRequestDefaults::HeadlessPrompt();
}

asio::awaitable<void> NoHeadlessPromptRunner::CancelAsync(CancelHeadlessPromptArgs) { co_return; }

}  // namespace drav
