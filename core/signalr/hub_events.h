#pragma once

// The listeners of a hub connection's life: told when a WebSocket is
// established, lost, re-established and when the connection ends for good.
// A listener that throws is logged and the others are still told.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log.h"
#include "core/signalr/hub_error.h"

namespace drav::signalr {

class HubEvents {
 public:
  using IdListener = std::function<void(const std::string&)>;
  using ReasonListener = std::function<void(const std::optional<Error>&)>;

  explicit HubEvents(Logger logger) : logger_(std::move(logger)) {}

  void OnConnected(IdListener listener) { connected_.push_back(std::move(listener)); }
  void OnReconnecting(ReasonListener listener) { reconnecting_.push_back(std::move(listener)); }
  void OnReconnected(IdListener listener) { reconnected_.push_back(std::move(listener)); }
  void OnClosed(ReasonListener listener) { closed_.push_back(std::move(listener)); }

  void RaiseConnected(const std::string& connection_id) { Raise("Connected", connected_, connection_id); }
  void RaiseReconnecting(const std::optional<Error>& reason) { Raise("Reconnecting", reconnecting_, reason); }
  void RaiseReconnected(const std::string& connection_id) { Raise("Reconnected", reconnected_, connection_id); }
  void RaiseClosed(const std::optional<Error>& reason) { Raise("Closed", closed_, reason); }

 private:
  // Tells a copy of `listeners`, so that one may add another meanwhile.
  template <typename Listener, typename Arg>
  void Raise(std::string_view event, const std::vector<Listener>& listeners, const Arg& arg) {
    auto copy = listeners;
    for (auto& listener : copy) {
      try {
        listener(arg);
      } catch (const std::exception& e) {
        Failed(event, e.what());
      }
    }
  }
  void Failed(std::string_view event, std::string_view error);

  Logger logger_;
  std::vector<IdListener> connected_;
  std::vector<ReasonListener> reconnecting_;
  std::vector<IdListener> reconnected_;
  std::vector<ReasonListener> closed_;
};

}  // namespace drav::signalr
