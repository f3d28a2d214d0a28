#pragma once

// The daemon's side of an approval interface's answer to a tool-call
// permission prompt.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/contracts/relay_records.h"
#include "core/control/permission_messages.h"
#include "core/logging/log.h"

namespace drav {

struct ControlConnection;

// What a subscriber learns, in the order the prompts' owner produced it.
using PermissionStreamItem = std::variant<PermissionPendingDto, PermissionResolvedDto>;
// Items are never dropped: the queue has no practical bound.
using PermissionStreamQueue = BoundedChannel<PermissionStreamItem>;

struct PermissionSubscriber {
  uint64_t id = 0;
  std::shared_ptr<PermissionStreamQueue> items;

  static std::shared_ptr<PermissionStreamQueue> NewQueue(boost::asio::any_io_executor executor) {
    return std::make_shared<PermissionStreamQueue>(std::move(executor), std::numeric_limits<size_t>::max(),
                                                   ChannelFull::kRefuseNewest);
  }
};

// The pending prompts, as far as the approval interfaces need them. Used on
// the daemon's loop.
class IPermissionPrompts {
 public:
  virtual ~IPermissionPrompts() = default;
  // Settles the prompt of exactly that id once; false when none is pending.
  virtual bool TrySettle(std::string_view request_id, PermissionDecision decision, std::string outcome,
                         std::string source) = 0;
  // A new subscriber whose queue already holds one pending item per prompt
  // pending now; its reader wakes on `executor`.
  virtual PermissionSubscriber Subscribe(boost::asio::any_io_executor executor) = 0;
  // Removes the subscriber and completes its queue.
  virtual void Unsubscribe(uint64_t id) = 0;
};

class PermissionIpc {
 public:
  PermissionIpc(IPermissionPrompts& prompts, Logger logger) : prompts_(prompts), logger_(std::move(logger)) {}

  // Writes each stream item as a PermissionPending or PermissionResolved
  // frame until the client hangs up, a write fails or `token` is cancelled;
  // the subscriber is removed in every case.
  boost::asio::awaitable<void> HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                    CancelToken token);
  // Writes exactly one PermissionAck.
  boost::asio::awaitable<void> HandleResolveAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                  CancelToken token);
  PermissionAckDto Resolve(std::string_view text);

 private:
  IPermissionPrompts& prompts_;
  Logger logger_;
};

}  // namespace drav
