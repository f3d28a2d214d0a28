// The connection's evaluation progress.

#include "daemon/hub/evaluation_client.h"

#include "daemon/hub/hub_payload.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// All the sends go through here. The record becomes the call's only argument; if it cannot be
// encoded, that error is returned and the hub is not called. `record` is a reference held by a
// coroutine, so the caller must keep it alive until this completes.
template <typename Record>
asio::awaitable<Result<void>> SendEvalRecord(IHubCalls& hub, std::string method, const Record& record) {
  Result<std::string> argument = hub_payload::Arg(record);
  if (!argument) co_return argument.error();
  co_return co_await hub.SendAsync(std::move(method), {std::move(*argument)});
}

}  // namespace

// The record is taken by value and so lives in this coroutine's frame while the helper refers to
// it; the methods below rely on the same thing. The string is the server's method name and must
// match it exactly.
asio::awaitable<Result<void>> EvaluationClient::EvalStartedAsync(EvalStarted record) {
  co_return co_await SendEvalRecord(connection_, "EvalStarted", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalQuestionStartedAsync(EvalQuestionStarted record) {
  co_return co_await SendEvalRecord(connection_, "EvalQuestionStarted", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalQuestionCompletedAsync(EvalQuestionCompleted record) {
  co_return co_await SendEvalRecord(connection_, "EvalQuestionCompleted", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalQuestionFailedAsync(EvalQuestionFailed record) {
  co_return co_await SendEvalRecord(connection_, "EvalQuestionFailed", record);
}
// Nothing here remembers what was sent before, so keeping started, completed and finished in a
// sensible order is up to the caller.
asio::awaitable<Result<void>> EvaluationClient::EvalFinishedAsync(EvalFinished record) {
  co_return co_await SendEvalRecord(connection_, "EvalFinished", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalFailedAsync(EvalFailed record) {
  co_return co_await SendEvalRecord(connection_, "EvalFailed", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalRetrospectiveStartedAsync(EvalRetrospectiveStarted record) {
  co_return co_await SendEvalRecord(connection_, "EvalRetrospectiveStarted", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalRetrospectiveCompletedAsync(EvalRetrospectiveCompleted record) {
  co_return co_await SendEvalRecord(connection_, "EvalRetrospectiveCompleted", record);
}
asio::awaitable<Result<void>> EvaluationClient::EvalRetrospectiveFailedAsync(EvalRetrospectiveFailed record) {
  co_return co_await SendEvalRecord(connection_, "EvalRetrospectiveFailed", record);
}

}  // namespace drav
