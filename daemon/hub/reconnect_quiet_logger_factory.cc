#include "daemon/hub/reconnect_quiet_logger_factory.h"

#include <array>

namespace drav {
namespace {

// The hub client's events for a server that closed the connection with an
// error and for a message that failed to send, under the common names and
// under this hub client's own.
constexpr std::array<std::string_view, 4> kAlwaysQuiet = {"ServerDisconnectedWithError", "ErrorSendingMessage",
                                                         "ConnectionEnded", "ResultNotSent"};
// An incoming invocation whose arguments match no handler.
constexpr std::array<std::string_view, 2> kNeverQuiet = {"ArgumentBindingFailure", "NoHandler"};

bool Contains(const auto& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

}  // namespace

bool Quiet::IsQuiet(std::string_view event_name) const {
  if (Contains(kNeverQuiet, event_name)) return false;
  if (connected_ && !connected_->load()) return true;
  if (event_name.empty()) return false;
  return Contains(kAlwaysQuiet, event_name);
}

LogLevel Quiet::ResultingLevel(const LogMessage& message) const {
  const LogLevel level = message.level;
  const bool demotable = level == LogLevel::kInformation || level == LogLevel::kWarning || level == LogLevel::kError;
  if (!demotable || !IsWrapper()) return level;
  return IsQuiet(message.event_name ? message.event_name : "") ? LogLevel::kDebug : level;
}

Logger Quiet::AsLogger() const {
  if (!IsWrapper()) return inner_;
  Quiet self = *this;
  return inner_.WithLevelAdjuster([self](const LogMessage& message) { return self.ResultingLevel(message); });
}

Quiet ReconnectQuietLoggerFactory::CreateLogger(std::string category) const {
  const bool hub_client = std::string_view(category).starts_with(kHubClientCategoryPrefix);
  Logger inner = inner_.CreateLogger(std::move(category));
  return Quiet(std::move(inner), hub_client ? connected_ : nullptr);
}

}  // namespace drav
