/*
 * Asks the ladder for the next delay, writes one log line about that decision and returns the
 * delay as it came. The error passes through Reason, which flattens it to one line and falls back
 * on TypeName for a blank message, and then through EscapeLogText before it is logged.
 */
#include "daemon/hub/logged_retry_policy.h"

#include <utility>

#include <fmt/format.h>

#include "core/base/ascii_text.h"

namespace drav {

std::optional<std::chrono::milliseconds> LoggedRetryPolicy::NextRetryDelay(const RetryContext& context) {
  // The ladder has no stop rule here, so the reason is not needed to decide.
  const std::optional<std::chrono::milliseconds> delay =
      inner_.NextRetryDelay(
          RetryContext{context.previous_retry_count + context.earlier_steps, context.elapsed, std::nullopt});
  const std::string reason = EscapeLogText(Reason(context.retry_reason));
  // The logged attempt number leaves out earlier_steps: with 2 earlier steps and a count of 1, the
  // ladder is asked about step 3 while the line speaks of attempt 1.
  if (!delay) {
    logger_.Log(kLogGivingUp, context.previous_retry_count, reason);
  } else if (context.previous_retry_count == 0) {
    logger_.Log(kLogConnectionLost, reason, Seconds(*delay));
  } else {
    logger_.Log(kLogAttemptFailed, context.previous_retry_count, reason, Seconds(*delay));
  }
  return delay;
}

std::string LoggedRetryPolicy::Reason(const std::optional<Error>& error) {
  if (!error) return "closed by the server";
  std::string text;
  text.reserve(error->message.size());
  const std::string& message = error->message;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' || message[i] == '\n') {
      // A carriage return and line feed pair counts as one line ending, so it leaves one space and
      // not two.
      if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      text.push_back(' ');
    } else {
      text.push_back(message[i]);
    }
  }
  constexpr std::string_view kWhiteSpace = " \t\v\f";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string(TypeName(error->code));
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string_view LoggedRetryPolicy::TypeName(std::string_view code) {
  static constexpr std::pair<signalr::HubReason, std::string_view> kNames[] = {
      {signalr::HubReason::kServer, "HubServerError"},
      {signalr::HubReason::kCancelled, "OperationCanceledError"},
      {signalr::HubReason::kInvalidOperation, "InvalidOperationError"},
      {signalr::HubReason::kTransport, "TransportError"},
      {signalr::HubReason::kTimeout, "TimeoutError"},
      {signalr::HubReason::kProtocol, "ProtocolError"},
  };
  for (const auto& [reason_code, name] : kNames) {
    if (reason_code == code) return name;
  }
  // A code outside the table still gets a name, so the fallback in Reason never yields blank text.
  return "HubError";
}

std::string LoggedRetryPolicy::Seconds(std::chrono::milliseconds delay) {
  // Counting in double keeps the fraction: 2500 ms gives 2.5, where whole seconds would give 2.
  return fmt::format("{}", std::chrono::duration<double>(delay).count());
}

}  // namespace drav
