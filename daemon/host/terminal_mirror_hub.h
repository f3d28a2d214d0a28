#pragma once

// The cloud terminal mirror's two sends over the server connection, and the
// orchestrator's maker of live mirrors: an agent's terminal output reaches
// the server as SendTerminalOutput (Base64 of the bytes), its size as
// SendTerminalDimensions.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

class AgentInstance;
class AgentOutputPump;
class ServerConnection;

// Holds the connection weakly: the orchestrator that keeps its mirrors'
// sender must not keep the connection alive. Once it is gone nothing is
// connected and every send fails.
class TerminalMirrorHubAdapter final : public ITerminalMirrorSender {
 public:
  explicit TerminalMirrorHubAdapter(std::weak_ptr<ServerConnection> connection)
      : connection_(std::move(connection)) {}

  bool IsConnected() const override;
  boost::asio::awaitable<Result<void>> SendTerminalOutputAsync(const std::string& agent_id, TerminalChunk bytes,
                                                               CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(const std::string& agent_id, int32_t cols,
                                                                   int32_t rows, CancelToken cancel) override;

 private:
  std::weak_ptr<ServerConnection> connection_;
};

// The orchestrator's `make_cloud_sink`: a mirror of the agent's output
// buffer under its fan-out's output lock, sent through `sender`, stopped by
// `daemon_cancel`. `pump` is read when a mirror is made (the output pump is
// made after the orchestrator); none then makes no mirror.
std::function<std::shared_ptr<CloudTerminalSink>(AgentInstance&)> MakeCloudSinkMaker(
    boost::asio::any_io_executor executor, std::shared_ptr<ITerminalMirrorSender> sender,
    std::shared_ptr<std::weak_ptr<AgentOutputPump>> pump, CancelToken daemon_cancel);

}  // namespace drav
