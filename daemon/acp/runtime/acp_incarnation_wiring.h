#pragma once

// Puts one child (an incarnation) on the runtime's conversation: the
// handler that hears it and the pacer of its reads go on its connection,
// then its read loop and the watch of its exit run as tasks that hold the
// runtime. The end of either tells the incarnation's handler that the
// transport ended.
//
// Relies on the runtime's side of the conversation for the handler and the
// pacer. Loop-only.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/acp/acp_connection.h"
#include "daemon/acp/runtime/acp_runtime_state.h"

namespace drav {

// The runtime's side of every child's conversation.
class IAcpConversationSide {
 public:
  virtual ~IAcpConversationSide() = default;
  virtual std::shared_ptr<IAcpConversationHandler> HandlerFor(const std::shared_ptr<AcpIncarnation>& incarnation) = 0;
  virtual std::weak_ptr<IAcpReadPacer> ReadPacer() = 0;
};

class AcpIncarnationWiring {
 public:
  AcpIncarnationWiring(const AcpRuntimeState& state, IAcpConversationSide& side) : state_(state), side_(side) {}

  void Wire(const std::shared_ptr<AcpIncarnation>& incarnation);
  // Once per incarnation.
  void StartReadLoop(const std::shared_ptr<AcpIncarnation>& incarnation);
  void WatchExit(const std::shared_ptr<AcpIncarnation>& incarnation);

 private:
  boost::asio::awaitable<void> RunReadLoopAsync(std::shared_ptr<AcpIncarnation> incarnation);
  boost::asio::awaitable<void> WatchExitAsync(std::shared_ptr<AcpIncarnation> incarnation);

  const AcpRuntimeState& state_;
  IAcpConversationSide& side_;
};

}  // namespace drav
