#pragma once

// The server's half of a hook's pending permission prompt: the same prompt
// is put to the server while the local approval interfaces see it, the
// first answer wins through the broker, and an answer that came from
// elsewhere is relayed to the server so that it stops asking. A leg never
// fails outward: the permission route only sees the broker's settlement.
// Loop-only.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/permissions/permission_prompt_broker.h"
#include "daemon/permissions/permission_request_server.h"

namespace drav {

class PermissionServerLeg {
 public:
  static constexpr LogMessage kLogServerLegBeginFailed{1180344120, LogLevel::kWarning, "LogServerLegBeginFailed",
                                                       "Server leg for permission request {RequestId} could not "
                                                       "begin: {Error}"};
  static constexpr LogMessage kLogServerLegFaulted{1180344121, LogLevel::kWarning, "LogServerLegFaulted",
                                                   "Server leg for permission request {RequestId} faulted: {Error}"};
  static constexpr LogMessage kLogServerDecisionArrivedLate{
      1180344122, LogLevel::kInformation, "LogServerDecisionArrivedLate",
      "Server decision for permission request {RequestId} arrived after it was settled locally; the hook received "
      "{Behavior}"};
  static constexpr LogMessage kLogServerNoLongerHeld{
      1180344123, LogLevel::kInformation, "LogServerNoLongerHeld",
      "The server no longer held permission request {RequestId} when the local decision was relayed; the hook "
      "received {Behavior}"};
  static constexpr LogMessage kLogRespondFailed{
      1180344124, LogLevel::kInformation, "LogRespondFailed",
      "Relaying the local decision for permission request {RequestId} to the server failed: {Reason}"};

  // Both must outlive the leg's runs.
  PermissionServerLeg(PermissionPromptBroker& broker, IPermissionRequestServer& server, Logger logger)
      : broker_(broker), server_(server), logger_(std::move(logger)) {}

  // Runs until the server answered, the local answer was relayed, the
  // request could not begin, or `cancel` (the bridge stopping) fired.
  boost::asio::awaitable<void> RunAsync(PermissionPendingDto pending, std::optional<std::string> tool_name,
                                        std::optional<json::JsonElement> tool_input,
                                        std::optional<json::JsonElement> suggestions,
                                        Completion<PermissionSettlement> settled, CancelToken cancel);
  // Tells the server how a prompt was settled, unless the server made it.
  boost::asio::awaitable<void> RelaySettlementAsync(const PermissionPendingDto& pending,
                                                    const std::string& server_request_id,
                                                    const PermissionSettlement& settlement);

 private:
  PermissionPromptBroker& broker_;
  IPermissionRequestServer& server_;
  Logger logger_;
};

}  // namespace drav
