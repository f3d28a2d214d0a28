#pragma once

// Bringing a started child to a session: "initialize" (protocol version 1
// only), then "session/new" or, for a session reopened after a daemon
// restart, "session/load" (its replay counted, not forwarded), then the
// model. Each stage has kStageDeadline; a stage past it terminates the
// wedged child and fails with kStageTimeoutCode. What the stages learn is
// written to the session facts of the runtime's state, and each stage
// reached is shown as the launch's stage.
//
// Relies on the installed child's connection, the vendor's descriptor (the
// session/new metadata, the model selector) and the activity of the
// runtime's options. Loop-only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "daemon/acp/runtime/acp_runtime_state.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"

namespace drav {

struct AcpStartRequest;

class AcpSessionHandshake {
 public:
  // Failure codes (besides "cancelled" and what escapes the model stage
  // unchanged). The message of each is the full text.
  static constexpr std::string_view kStageTimeoutCode = "acp_launch_stage_timeout";
  static constexpr std::string_view kProtocolVersionCode = "acp_protocol_version";
  // The replaced failure's code is kept in `subject`.
  static constexpr std::string_view kHandshakeFailedCode = "acp_handshake_failed";

  static constexpr std::chrono::seconds kStageDeadline{90};
  static constexpr std::chrono::seconds kWedgedChildGrace{5};

  explicit AcpSessionHandshake(AcpRuntimeState& state) : state_(state) {}

  // The first three stages. A failure other than a time-out, a protocol
  // version or a cancellation comes back as kHandshakeFailedCode.
  boost::asio::awaitable<Result<void>> OpenSessionAsync(const AcpStartRequest& request, CancelToken cancel);
  // The model stage; then the session's models and commands are known.
  boost::asio::awaitable<Result<HostedAgentCommandList>> SelectModelAsync(CancelToken cancel);

 private:
  template <typename T>
  boost::asio::awaitable<Result<T>> RunStageAsync(std::string_view stage,
                                                  std::function<boost::asio::awaitable<Result<T>>(CancelToken)> step,
                                                  CancelToken cancel);
  boost::asio::awaitable<Result<void>> RunStagesAsync(const AcpStartRequest& request, CancelToken cancel);
  // The initialize stage: the agent's protocol version and capabilities.
  boost::asio::awaitable<Result<void>> InitializeAsync(std::shared_ptr<AcpConnection> connection,
                                                       const std::string& binary, CancelToken cancel);
  // The session stage of a resume: session/load of session `id`.
  boost::asio::awaitable<Result<void>> LoadSessionAsync(std::shared_ptr<AcpConnection> connection,
                                                        const std::string& binary, std::string id, CancelToken cancel);
  // The session stage of a new session: session/new.
  boost::asio::awaitable<Result<void>> NewSessionAsync(std::shared_ptr<AcpConnection> connection, CancelToken cancel);

  AcpRuntimeState& state_;
};

}  // namespace drav
