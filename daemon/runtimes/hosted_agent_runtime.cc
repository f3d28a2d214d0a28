/*
 * Gives IAgentInput its fallback behaviour and builds the one error that refuses an operation. The
 * sending defaults funnel down to SendUserInputAsync, which an implementation supplies: dispatched
 * input awaits the write-confirming call, and that one awaits the plain call. The remaining
 * defaults do nothing and finish at once.
 */
#include "daemon/runtimes/hosted_agent_runtime.h"

#include <boost/asio/this_coro.hpp>

namespace drav {

namespace asio = boost::asio;

asio::awaitable<bool> IAgentInput::ResubmitAsync(std::function<bool()> still_wanted) {
  (void)still_wanted;
  co_return false;
}

asio::awaitable<Result<void>> IAgentInput::SendUserInputAndWaitForWriteAsync(std::string text) {
  co_return co_await SendUserInputAsync(std::move(text));
}

asio::awaitable<Result<void>> IAgentInput::SendOwnerInputAsync(std::string text) {
  co_return co_await SendUserInputAsync(std::move(text));
}

asio::awaitable<InputAdmissionResult> IAgentInput::SendDispatchedInputAsync(std::string text,
                                                                                     json::Guid dispatch_id) {
  (void)dispatch_id;
  // The write-confirming input: a runtime whose plain input only queues
  // would otherwise report a write that has not happened.
  Result<void> sent = co_await SendUserInputAndWaitForWriteAsync(std::move(text));
  if (!sent) co_return sent.error();
  // The send has already ended here, so the admission carries a finished write instead of one
  // still to be awaited.
  co_return std::optional<InputWrite>(InputWrite::Completed(co_await asio::this_coro::executor, Done{}));
}

CompactionStart IAgentInput::StartCompaction(json::Guid dispatch_id) {
  (void)dispatch_id;
  return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kUnsupported};
}

asio::awaitable<void> IAgentInput::WaitForTurnIdleAsync(CancelToken cancel) {
  (void)cancel;
  co_return;
}

asio::awaitable<void> IAgentInput::BeginFirstTurnAsync(CancelToken cancel) {
  (void)cancel;
  co_return;
}

Error RuntimeRefusal(std::string_view runtime, std::string_view operation, std::string_view why) {
  // The reason is passed without its final period: ("codex", "raw input", "it has no terminal")
  // gives "The codex runtime does not take raw input: it has no terminal."
  return Error::Make(ErrorReason::kInvalidOperation, "The " + std::string(runtime) + " runtime does not take " +
                                                         std::string(operation) + ": " + std::string(why) + ".");
}

bool IsRuntimeRefusal(const Error& error) { return error.Is(ErrorReason::kInvalidOperation); }

}  // namespace drav
