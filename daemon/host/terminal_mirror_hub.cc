#include "daemon/host/terminal_mirror_hub.h"

#include <utility>

#include "core/contracts/agent_report_records.h"
#include "core/json/writer.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Through the JSON writer's encoder, the one Base64 encoder there is.
std::string Base64Of(const std::string& bytes) {
  json::Writer writer{json::Options{}};
  writer.Base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string_view quoted = writer.text();
  return std::string(quoted.substr(1, quoted.size() - 2));
}

Error Gone() { return Error::Make(ErrorReason::kIo, "the server connection is gone"); }

}  // namespace

bool TerminalMirrorHubAdapter::IsConnected() const {
  std::shared_ptr<ServerConnection> connection = connection_.lock();
  return connection && connection->registration().IsConnected();
}

asio::awaitable<Result<void>> TerminalMirrorHubAdapter::SendTerminalOutputAsync(const std::string& agent_id,
                                                                                TerminalChunk bytes,
                                                                                CancelToken cancel) {
  std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return Gone();
  TerminalOutput output{.agent_id = agent_id, .base64_data = bytes ? Base64Of(*bytes) : std::string()};
  co_return co_await connection->reports().SendTerminalOutputAsync(std::move(output), std::move(cancel));
}

asio::awaitable<Result<void>> TerminalMirrorHubAdapter::SendTerminalDimensionsAsync(const std::string& agent_id,
                                                                                    int32_t cols, int32_t rows,
                                                                                    CancelToken cancel) {
  std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return Gone();
  co_return co_await connection->reports().SendTerminalDimensionsAsync(agent_id, cols, rows, std::move(cancel));
}

}  // namespace drav
