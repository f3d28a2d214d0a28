#pragma once

// Small helpers shared by the source files of the ACP hosted runtime's
// parts only.

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"

namespace drav::acp_runtime_detail {

// Runs `task` while holding `self`, then sets `done` (also on failure).
template <typename Self>
boost::asio::awaitable<void> Hold(std::shared_ptr<Self> self, boost::asio::awaitable<void> task,
                                  std::shared_ptr<Event> done = nullptr) {
  struct SetOnExit {
    std::shared_ptr<Event> event;
    ~SetOnExit() {
      if (event) event->Set();
    }
  } set_on_exit{std::move(done)};
  co_await std::move(task);
  (void)self;
}

inline constexpr std::string_view kUndeliverableTurn = "ACP session ended while this input was pending delivery.";
inline constexpr std::string_view kRpcErrorCode = "acp_rpc_error";

}  // namespace drav::acp_runtime_detail
