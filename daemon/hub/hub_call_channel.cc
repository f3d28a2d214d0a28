#include "daemon/hub/hub_call_channel.h"

#include <utility>

#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/json/codec.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/hub/connection_retry.h"
#include "daemon/hub/logged_retry_policy.h"

namespace drav {

namespace asio = boost::asio;

HubCallChannel::HubCallChannel(asio::any_io_executor executor, signalr::HubConnection& hub, const Clock& clock,
                               Logger logger, IHubCallsOwner& owner)
    : executor_(std::move(executor)),
      hub_(hub),
      clock_(clock),
      logger_(std::move(logger)),
      owner_(owner),
      payload_options_(json::HubOptions()) {}

void HubCallChannel::SendOneWay(std::string_view method, Result<std::string> argument) {
  if (!owner_.Ready() || !argument) return;
  Spawn(executor_, "hub one-way send",
        [](std::shared_ptr<void> held, HubCallChannel& self, std::string method,
           std::string argument) -> asio::awaitable<void> {
          const Result<void> sent = co_await self.hub_.SendAsync(method, {std::move(argument)});
          if (!sent && self.logger_.IsEnabled(kLogOneWaySendFailed.level)) {
            self.logger_.LogText(kLogOneWaySendFailed.level, kLogOneWaySendFailed.event_id,
                                 fmt::format("{}\n{}", FormatLogTemplate(kLogOneWaySendFailed.text_template, {method}),
                                             EscapeLogText(sent.error().message)));
          }
        }(owner_.KeepAlive(), *this, std::string(method), std::move(*argument)));
}

void HubCallChannel::CommandAckAsync(const CommandAck& ack) { SendOneWay("CommandAck", hub_payload::Arg(ack)); }

void HubCallChannel::CommandRejectedAsync(const CommandRejected& rejection) {
  SendOneWay("CommandRejected", hub_payload::Arg(rejection));
}

void HubCallChannel::DaemonStatusReportAsync(const DaemonStatusReport& report) {
  SendOneWay("DaemonStatusReport", hub_payload::Arg(report));
}

std::string HubCallChannel::HubConnectionId() const { return hub_.connection_id(); }

std::shared_ptr<IHubCalls> HubCallChannel::Hold() { return std::shared_ptr<IHubCalls>(owner_.KeepAlive(), this); }

asio::awaitable<Result<std::string>> HubCallChannel::InvokeAsync(std::string method, signalr::HubArguments arguments) {
  co_return co_await hub_.InvokeAsync(std::move(method), std::move(arguments));
}

asio::awaitable<Result<void>> HubCallChannel::SendAsync(std::string method, signalr::HubArguments arguments) {
  co_return co_await hub_.SendAsync(std::move(method), std::move(arguments));
}

asio::awaitable<Result<std::string>> HubCallChannel::InvokeObservingShutdown(std::string method,
                                                                            signalr::HubArguments arguments) {
  co_return co_await InvokeCancellable(std::move(method), std::move(arguments), stopping_);
}

asio::awaitable<Result<std::string>> HubCallChannel::InvokeCancellable(std::string method,
                                                                         signalr::HubArguments arguments,
                                                                         CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::string> answer = Error::Cancelled();
  co_await RunCancellable(
      [](signalr::HubConnection& hub, std::string method, signalr::HubArguments arguments,
         Result<std::string>& out) -> asio::awaitable<void> {
        // A cancellation that lands while the message is still being
        // written must end the wait with "cancelled", not throw at the
        // client's next co_await.
        co_await asio::this_coro::throw_if_cancelled(false);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        out = co_await hub.InvokeAsync(std::move(method), std::move(arguments));
      }(hub_, std::move(method), std::move(arguments), answer),
      cancel);
  co_return answer;
}

asio::awaitable<Result<void>> HubCallChannel::SendCancellable(std::string method, signalr::HubArguments arguments,
                                                                CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!cancel.CanBeCancelled()) co_return co_await hub_.SendAsync(std::move(method), std::move(arguments));
  Result<void> sent = Error::Cancelled();
  co_await RunCancellable(
      [](signalr::HubConnection& hub, std::string method, signalr::HubArguments arguments,
         Result<void>& out) -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        out = co_await hub.SendAsync(std::move(method), std::move(arguments));
      }(hub_, std::move(method), std::move(arguments), sent),
      cancel);
  co_return sent;
}

asio::awaitable<Result<std::string>> HubCallChannel::InvokeWithin(std::string method,
                                                                    signalr::HubArguments arguments,
                                                                    std::chrono::milliseconds wait) {
  TimeLimit limit = co_await TimeLimit::Start(clock_, wait, {});
  Result<std::string> answer = co_await InvokeCancellable(std::move(method), std::move(arguments), limit.Token());
  if (!answer && limit.Expired()) {
    co_return Error::Make(ErrorReason::kTimeout, fmt::format("no answer within {} ms", wait.count()));
  }
  co_return answer;
}

void HubCallChannel::LogWithError(const LogMessage& message, const Error& error,
                                    std::vector<std::string> arguments) const {
  if (!logger_.IsEnabled(message.level)) return;
  logger_.LogText(message.level, message.event_id,
                  fmt::format("{}\n{}: {}", FormatLogTemplate(message.text_template, arguments),
                              LoggedRetryPolicy::TypeName(error.code), EscapeLogText(error.message)));
}

asio::awaitable<Result<std::string>> HubCallChannel::RetriedInvokeAsync(HubCallAttempt invoke,
                                                                        const LogMessage& retry_message,
                                                                        std::string subject, CancelToken cancel,
                                                                        HubCallRetryFilter should_retry,
                                                                        int max_extra_retries) {
  std::weak_ptr<void> weak = owner_.KeepAlive();
  co_return co_await ConnectionRetry::InvokeWithConnectionRetryAsync<std::string>(
      std::move(invoke),
      [weak, &owner = owner_] {
        auto held = weak.lock();
        return held && owner.Ready();
      },
      kConnectionRetryPollInterval, clock_,
      [this, &retry_message, subject](int attempt) { logger_.Log(retry_message, subject, attempt); },
      std::move(cancel), std::move(should_retry), max_extra_retries);
}

asio::awaitable<void> HubCallChannel::SendBestEffort(std::string method, Result<std::string> argument,
                                                       const LogMessage& message, std::string agent_id) {
  Result<void> sent = argument ? co_await hub_.SendAsync(std::move(method), {std::move(*argument)})
                               : Result<void>(argument.error());
  if (!sent) LogWithError(message, sent.error(), {std::move(agent_id)});
}

}  // namespace drav
