/*
 * Gives each evaluation event a typed method that turns its record into one hub call and returns
 * that call's result, keeping no state between calls.
 */
#pragma once

// The connection's evaluation progress: one send each; failures reach the
// caller.

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/wire/eval_command_records.h"

namespace drav {

class IHubCalls;

// The awaitables are lazy: calling a method sends nothing until its result is awaited or spawned.
class EvaluationClient {
 public:
  explicit EvaluationClient(IHubCalls& connection) : connection_(connection) {}

  boost::asio::awaitable<Result<void>> EvalStartedAsync(EvalStarted record);
  boost::asio::awaitable<Result<void>> EvalQuestionStartedAsync(EvalQuestionStarted record);
  boost::asio::awaitable<Result<void>> EvalQuestionCompletedAsync(EvalQuestionCompleted record);
  boost::asio::awaitable<Result<void>> EvalQuestionFailedAsync(EvalQuestionFailed record);
  boost::asio::awaitable<Result<void>> EvalFinishedAsync(EvalFinished record);
  boost::asio::awaitable<Result<void>> EvalFailedAsync(EvalFailed record);
  boost::asio::awaitable<Result<void>> EvalRetrospectiveStartedAsync(EvalRetrospectiveStarted record);
  boost::asio::awaitable<Result<void>> EvalRetrospectiveCompletedAsync(EvalRetrospectiveCompleted record);
  boost::asio::awaitable<Result<void>> EvalRetrospectiveFailedAsync(EvalRetrospectiveFailed record);

 private:
  // Not owned: the connection must outlive this client and any send still in progress.
  IHubCalls& connection_;
};

}  // namespace drav
