#pragma once

// The child's blocking requests (permissions, elicitations, the vendor's
// questions). A request the runtime serves goes to the interaction bridge
// (completed first from the tool calls the agent announced, for vendors that
// leave them out of the request) and is answered with the bridge's answer;
// one it does not serve, or one whose wait was cancelled (a crash, a stop),
// is answered with the decline each method expects. Cancelling wakes every
// waiting request at once and only then cancels the bridge's work, so the
// child always gets an answer before its connection goes.
//
// Relies on the vendor's descriptor (its question protocol, whether it
// completes the permission tool call), the interaction options of the
// runtime and the reap the bridge asks for an unattended reviewer.
// Loop-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "daemon/acp/acp_announced_tool_calls.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_runtime_state.h"

namespace drav {

class AcpInteractionRouter {
 public:
  // One blocking request of the child being answered by the bridge.
  struct PendingInteraction {
    PendingInteraction(boost::asio::any_io_executor executor, const CancelToken& caller)
        : cancel(CancelSource::LinkedTo(caller)), wake(std::make_shared<Event>(std::move(executor))) {}
    CancelSource cancel;
    // Set when the bridge answered or the interaction was swept.
    std::shared_ptr<Event> wake;
    bool done = false;
    bool cancelled = false;
  };
  using Interactions = std::vector<std::shared_ptr<PendingInteraction>>;

  AcpInteractionRouter(const AcpRuntimeState& state, IAcpUnattendedReaper& reaper);

  // Whether the child's requests reach the bridge at all.
  bool Serves() const { return bridge_.has_value(); }
  // `serving` is false once the runtime stops or the request's child is no
  // longer the one installed: the request is declined.
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> RouteAsync(AcpRequest request, bool serving,
                                                                              CancelToken cancel);
  // The tool calls a later permission request may leave out.
  void ObserveUpdate(const json::JsonElement& update);

  // Marks every waiting request cancelled now; SweepAsync wakes them later,
  // off the caller's path.
  Interactions MarkCancelled();
  void Sweep(Interactions interactions);

  // Permission requests answered as refused so far.
  int64_t RefusedPermissions() const { return refused_permissions_; }

 private:
  std::optional<json::JsonElement> DeclineFor(const AcpRequest& request);
  void NoteOutcome(std::string_view method, const std::optional<json::JsonElement>& result);

  const AcpRuntimeState& state_;
  std::optional<AcpInteractionBridge> bridge_;
  std::optional<AcpAnnouncedToolCalls> announced_;
  Interactions pending_;
  int64_t refused_permissions_ = 0;
};

}  // namespace drav
