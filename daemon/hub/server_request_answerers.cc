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

}  // namespace drav
