#pragma once

// The cloud terminal mirror's two sends over the server connection: an
// agent's terminal output reaches the server as SendTerminalOutput (Base64 of
// the bytes), its size as SendTerminalDimensions.

#include <memory>

#include "core/async/cancellation.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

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

}  // namespace drav
