#include "daemon/runtimes/hosted_agent_runtime.h"

#include <boost/asio/this_coro.hpp>

namespace drav {

namespace asio = boost::asio;

asio::awaitable<bool> IHostedAgentRuntime::ResubmitAsync(std::function<bool()> still_wanted) {
  (void)still_wanted;
  co_return false;
}

asio::awaitable<Result<void>> IHostedAgentRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  co_return co_await SendUserInputAsync(std::move(text));
}

asio::awaitable<Result<void>> IHostedAgentRuntime::SendOwnerInputAsync(std::string text) {
  co_return co_await SendUserInputAsync(std::move(text));
}

asio::awaitable<InputAdmissionResult> IHostedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                     json::Guid dispatch_id) {
  (void)dispatch_id;
  // The write-confirming input: a runtime whose plain input only queues
  // would otherwise report a write that has not happened.
  Result<void> sent = co_await SendUserInputAndWaitForWriteAsync(std::move(text));
  if (!sent) co_return sent.error();
  co_return std::optional<InputWrite>(InputWrite::Completed(co_await asio::this_coro::executor, Done{}));
}

CompactionStart IHostedAgentRuntime::StartCompaction(json::Guid dispatch_id) {
  (void)dispatch_id;
  return CompactionStart{std::nullopt, std::nullopt, CompactionStart::Kind::kUnsupported};
}

asio::awaitable<void> IHostedAgentRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  (void)cancel;
  co_return;
}

asio::awaitable<void> IHostedAgentRuntime::BeginFirstTurnAsync(CancelToken cancel) {
  (void)cancel;
  co_return;
}

}  // namespace drav
