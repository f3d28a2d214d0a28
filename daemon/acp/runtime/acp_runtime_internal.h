#pragma once

// The ACP hosted runtime's nested records and small helpers, shared by its
// source files only.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"

namespace drav {

// One child with its connection. Numbered from 1 by the runtime's counter.
struct AcpHostedRuntime::Incarnation {
  Incarnation(boost::asio::any_io_executor executor, int64_t number_in, std::unique_ptr<AcpChildProcess> child_in,
              std::unique_ptr<AcpConnection> connection_in, const CancelToken& shutdown)
      : number(number_in),
        child(std::move(child_in)),
        connection(std::move(connection_in)),
        cancel(CancelSource::LinkedTo(shutdown)),
        loop_done(std::make_shared<Event>(executor)),
        tracking_done(std::make_shared<Event>(std::move(executor))) {
    tracking_done->Set();
  }

  const int64_t number;
  std::shared_ptr<AcpChildProcess> child;
  std::shared_ptr<AcpConnection> connection;
  CancelSource cancel;
  // Hears the conversation; notifications only while this incarnation is
  // the one installed or about to be.
  std::shared_ptr<IAcpConversationHandler> handler;
  bool hears_notifications = true;
  bool loop_started = false;
  std::shared_ptr<Event> loop_done;
  // What the descendant tracker saw the child start.
  std::vector<std::pair<pid_t, std::string>> descendants;
  std::optional<CancelSource> tracking_cancel;
  std::shared_ptr<Event> tracking_done;
  bool tracking_failed = false;
};

struct AcpHostedRuntime::PendingTurn {
  std::string text;
  // Completed once the prompt line reached the child; failed when the turn
  // cannot be delivered. None when the caller does not wait.
  std::optional<Completion<Done>> written;
};

// One blocking request of the child being answered by the bridge.
struct AcpHostedRuntime::PendingInteraction {
  explicit PendingInteraction(boost::asio::any_io_executor executor, const CancelToken& caller)
      : cancel(CancelSource::LinkedTo(caller)), wake(std::make_shared<Event>(std::move(executor))) {}
  CancelSource cancel;
  // Set when the bridge answered or the interaction was swept.
  std::shared_ptr<Event> wake;
  bool done = false;
  bool cancelled = false;
};

namespace acp_runtime_detail {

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

}  // namespace acp_runtime_detail
}  // namespace drav
