#pragma once

// The reconnect policy of the daemon's hub connections: the ladder of
// HubRetryPolicy (1, 2, 5, 10, then 30 s, forever), with one warning line per
// decision. It never changes the ladder's answer.

#include <chrono>
#include <optional>
#include <string>

#include "core/http/hub_retry_policy.h"
#include "core/logging/log.h"
#include "core/signalr/hub_error.h"
#include "core/signalr/retry_policy.h"

namespace drav {

class LoggedRetryPolicy final : public signalr::RetryPolicy {
 public:
  static constexpr LogMessage kLogConnectionLost{1902618339, LogLevel::kWarning, "LogConnectionLost",
                                                 "Hub connection lost ({Reason}); reconnecting in {Delay}s"};
  static constexpr LogMessage kLogAttemptFailed{1123056421, LogLevel::kWarning, "LogAttemptFailed",
                                                "Reconnect attempt {Attempt} failed ({Reason}); retrying in {Delay}s"};
  static constexpr LogMessage kLogGivingUp{300660526, LogLevel::kWarning, "LogGivingUp",
                                           "Reconnect attempt {Attempt} failed ({Reason}); giving up"};

  LoggedRetryPolicy(HubRetryPolicy inner, Logger logger) : inner_(std::move(inner)), logger_(std::move(logger)) {}

  std::optional<std::chrono::milliseconds> NextRetryDelay(const RetryContext& context) override;

  // One line: "closed by the server" without an error; else the message with
  // each line ending turned into a space and trimmed, or the error's type
  // name when that leaves nothing.
  static std::string Reason(const std::optional<Error>& error);
  // The name of the type of a hub error with this reason code, such as
  // "TransportError" for signalr::HubReason::kTransport.
  static std::string_view TypeName(std::string_view code);
  // Seconds as the log lines show them: 1, 2.5, 30.
  static std::string Seconds(std::chrono::milliseconds delay);

 private:
  HubRetryPolicy inner_;
  Logger logger_;
};

}  // namespace drav
