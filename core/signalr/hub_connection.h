#pragma once

// A client of the SignalR JSON hub protocol over WebSockets.
//
//   HubConnection hub(executor, {.url = "http://host/hubs/sessions", ...}, tokens, SystemClock());
//   hub.On("Notify", 1, [](HubArguments args) { ... });
//   if (auto started = co_await hub.StartAsync(); !started) ...
//   auto answer = co_await hub.InvokeAsync("Echo", {R"("hi")"});
//   co_await hub.StopAsync();
//
// Arguments and results are raw JSON text. Every member must be called on
// the connection's executor (a single-threaded loop); handlers and events
// run there too. Destroying the connection abandons it: the socket is shut
// and its tasks end on their own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/signalr/hub_error.h"
#include "core/signalr/hub_options.h"
#include "core/signalr/hub_types.h"

namespace drav::signalr {

enum class HubConnectionState { kDisconnected, kConnecting, kConnected, kReconnecting };

class HubConnection {
 public:
  // `clock` times the keep-alive, the time-outs and the reconnect waits, and
  // must outlive the connection.
  HubConnection(boost::asio::any_io_executor executor, HubConnectionOptions options,
                Shared<IAccessTokenProvider> access_tokens, const Clock& clock);
  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  // Negotiates, opens the WebSocket and completes the handshake. Only from
  // Disconnected; a failure leaves the connection Disconnected. StopAsync()
  // or `cancel` end a start at once (kCanceled), without waiting for the
  // attempt's own time-outs.
  boost::asio::awaitable<Result<void>> StartAsync(CancelToken cancel = {});
  // Closes the connection (or ends reconnecting) and raises Closed. Returns
  // once the connection's tasks have ended.
  boost::asio::awaitable<void> StopAsync();

  // Invokes a hub method and waits for its completion: the raw JSON result
  // ("null" when the server sent none), or the server's error text verbatim
  // (kServer). Cancelling the awaiting coroutine abandons the wait (kCanceled);
  // losing the connection fails it (kCanceled).
  boost::asio::awaitable<Result<std::string>> InvokeAsync(std::string method, HubArguments arguments);
  // Sends an invocation without an id: no answer is expected. Completes
  // once the message is written.
  boost::asio::awaitable<Result<void>> SendAsync(std::string method, HubArguments arguments);

  // Registers a handler for server invocations of `method` that carry
  // `arg_count` arguments. Several handlers may share a method; a result is
  // taken from the first that matches.
  // `handler` is a HubResultHandler or a HubHandler (a coroutine returning
  // the raw JSON result) or a HubSyncHandler (returning nothing).
  template <typename F>
  void On(std::string method, size_t arg_count, F handler) {
    AddHandler(std::move(method), arg_count, Wrap(std::move(handler)), /*own_task=*/false);
  }
  // As On, but each matching invocation runs on its own task: a handler
  // that takes minutes does not hold up the invocations after it, and its
  // completion is sent when it is done.
  template <typename F>
  void OnOwnTask(std::string method, size_t arg_count, F handler) {
    AddHandler(std::move(method), arg_count, Wrap(std::move(handler)), /*own_task=*/true);
  }
  void Remove(const std::string& method);

  // Raised whenever a WebSocket is established (a start or a reconnect),
  // with its connection id, before any of its lines are logged.
  void OnConnected(std::function<void(const std::string&)> callback);
  // Raised when the connection is lost and reconnecting begins, with the
  // reason (none when the server closed without an error).
  void OnReconnecting(std::function<void(const std::optional<Error>&)> callback);
  // Raised after a reconnect, with the new connection id.
  void OnReconnected(std::function<void(const std::string&)> callback);
  // Raised when the connection ends for good, with the reason.
  void OnClosed(std::function<void(const std::optional<Error>&)> callback);

  HubConnectionState state() const;
  // The id the server gave in negotiate; empty when not connected.
  const std::string& connection_id() const;

  class Impl;

 private:
  void AddHandler(std::string method, size_t arg_count, HubResultHandler handler, bool own_task);
  static HubResultHandler WrapSync(HubSyncHandler handler);
  static HubResultHandler WrapValue(HubHandler handler);
  template <typename F>
  static HubResultHandler Wrap(F handler) {
    using Returned = std::invoke_result_t<F&, HubArguments>;
    if constexpr (std::is_void_v<Returned>) {
      return WrapSync(HubSyncHandler(std::move(handler)));
    } else if constexpr (std::is_same_v<Returned, boost::asio::awaitable<Result<std::string>>>) {
      return HubResultHandler(std::move(handler));
    } else {
      return WrapValue(HubHandler(std::move(handler)));
    }
  }

  std::shared_ptr<Impl> impl_;
};

std::string_view HubConnectionStateName(HubConnectionState state);

}  // namespace drav::signalr
