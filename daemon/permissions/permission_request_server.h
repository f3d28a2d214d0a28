#pragma once

// The server's side of the hooks' permission prompts: a prompt put to the
// server (its request id), the server's decision for it, and what the
// server is told when a prompt was settled elsewhere. The hub connection
// implements it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"

namespace drav {

enum class PermissionRequestReason {
  // A permission prompt settled locally before it was sent to the server.
  kPermissionRequestAbandoned,
};
constexpr std::string_view ReasonText(PermissionRequestReason reason) {
  switch (reason) {
    case PermissionRequestReason::kPermissionRequestAbandoned:
      return "permission_request_abandoned";
  }
  return {};
}

inline constexpr std::string_view kPermissionRequestAbandonedMessage =
    "permission request settled before the server invoke";

enum class RespondOutcomeKind { kDelivered = 0, kNoLongerPending = 1, kFailed = 2 };

// What came of telling the server about a settled prompt.
struct RespondOutcome {
  RespondOutcomeKind kind = RespondOutcomeKind::kDelivered;
  std::optional<std::string> error;  // none when delivered

  static RespondOutcome Delivered() { return {}; }
  bool operator==(const RespondOutcome&) const = default;
};

class IPermissionRequestServer {
 public:
  virtual ~IPermissionRequestServer() = default;
  // The server's request id. `abandoned` is asked before every attempt;
  // when it holds nothing is sent and the reason is
  // PermissionRequestReason::kPermissionRequestAbandoned.
  virtual boost::asio::awaitable<Result<std::string>> BeginPermissionRequestAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned) = 0;
  // The server's decision for a begun request; "cancelled" when `cancel`
  // fires first.
  virtual boost::asio::awaitable<Result<PermissionDecision>> AwaitDecisionAsync(std::string server_request_id,
                                                                                CancelToken cancel) = 0;
  // Begin and wait in one, without limit of its own.
  virtual boost::asio::awaitable<Result<PermissionDecision>> RequestPermissionAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel) = 0;
  // A local approval interface answered.
  virtual boost::asio::awaitable<RespondOutcome> RespondToPermissionAsync(std::string session_id,
                                                                          std::string server_request_id,
                                                                          PermissionDecision decision) = 0;
  // Settled by something other than a person (a time-out, the daemon
  // stopping, a withdrawal); `settled_by` names it.
  virtual boost::asio::awaitable<RespondOutcome> SettleAsync(std::string session_id, std::string server_request_id,
                                                             PermissionDecision decision,
                                                             std::string settled_by) = 0;
};

}  // namespace drav
