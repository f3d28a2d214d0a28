/*
 * Connects a child to its handler and read pacer, then runs its read loop and exit watch as
 * separate tasks that both finish by reporting the transport's end. Wire has to come first,
 * because the tasks report through the handler it stores.
 */
#include "daemon/acp/runtime/acp_incarnation_wiring.h"

#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;

void AcpIncarnationWiring::Wire(const std::shared_ptr<AcpIncarnation>& incarnation) {
  incarnation->handler = side_.HandlerFor(incarnation);
  incarnation->connection->SetHandler(incarnation->handler);
  incarnation->connection->SetReadPacer(side_.ReadPacer());
}

void AcpIncarnationWiring::StartReadLoop(const std::shared_ptr<AcpIncarnation>& incarnation) {
  // A second loop would compete for the same stream and signal loop_done again, so repeated calls
  // do nothing.
  if (incarnation->loop_started) return;
  incarnation->loop_started = true;
  Spawn(state_.executor, "acp read loop",
        Hold(state_.owner.lock(), RunReadLoopAsync(incarnation), incarnation->loop_done));
}

void AcpIncarnationWiring::WatchExit(const std::shared_ptr<AcpIncarnation>& incarnation) {
  Spawn(state_.executor, "acp child exit watch", Hold(state_.owner.lock(), WatchExitAsync(incarnation)));
}

boost::asio::awaitable<void> AcpIncarnationWiring::RunReadLoopAsync(std::shared_ptr<AcpIncarnation> incarnation) {
  try {
    // An exception is logged and not rethrown, so a failed read still reaches the TransportEnded
    // call below.
    co_await incarnation->connection->RunAsync(incarnation->cancel.Token());
  } catch (const std::exception& failure) {
    state_.logger.Log(log::kReadLoopEnded, failure.what());
  }
  if (incarnation->handler) incarnation->handler->TransportEnded();
}

boost::asio::awaitable<void> AcpIncarnationWiring::WatchExitAsync(std::shared_ptr<AcpIncarnation> incarnation) {
  (void)co_await incarnation->child->WaitForExitAsync();
  if (incarnation->handler) incarnation->handler->TransportEnded();
}

}  // namespace drav
