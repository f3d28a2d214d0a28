#pragma once

// The results and records that the connection's reports, relays and
// bindings hand to their callers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/contracts/handoff_lease_records.h"
#include "core/json/json.h"
#include "daemon/hub/agent_run_event_queue.h"
#include "daemon/permissions/permission_request_server.h"

namespace drav {

enum class HubReportReason {
  // The server refused to bind an ACP session to its agent.
  kAcpBindRejected,
};
constexpr std::string_view ReasonText(HubReportReason reason) {
  switch (reason) {
    case HubReportReason::kAcpBindRejected:
      return "acp_bind_rejected";
  }
  return {};
}

// The answer to a parked participant: the server's two, or no definite
// reply (the caller's next reap sweep tries again).
enum class ParkAnswer { kParked = 0, kRejected = 1, kAmbiguous = 2 };

// How an attached agent's input report ended.
enum class AttachedReportAnswer {
  kNoAnswer = 0,         // not through or not answered in time: keep it
  kAccepted = 1,         // the server took it
  kUnknownDispatch = 2,  // the server holds no such dispatch
  kRefused = 3,          // the server answered with an error
};

// What a stopping agent tells the server.
struct ShutdownReport {
  std::string agent_id;
  std::optional<std::string> session_id;
  std::string status;
  std::string reason;
  std::optional<int32_t> exit_code;
  std::string daemon_instance_id;
  bool end_session = false;
};

struct HandoffBeginResult {
  enum class Kind { kAnswered, kUnsupported, kUnreachable };
  Kind kind = Kind::kUnreachable;
  std::optional<HandoffTakeoverAdmission> admission;  // with kAnswered

  static HandoffBeginResult Answered(HandoffTakeoverAdmission admission) {
    return {Kind::kAnswered, std::move(admission)};
  }
  static HandoffBeginResult Unsupported() { return {Kind::kUnsupported, std::nullopt}; }
  static HandoffBeginResult Unreachable() { return {Kind::kUnreachable, std::nullopt}; }
  bool operator==(const HandoffBeginResult&) const = default;
};

// An ACP session bound to the agent that runs it, announced again after
// every reconnect.
struct AcpBindInfo {
  std::string vendor;
  std::string acp_session_id;
  std::string cwd;
  std::string model;  // may be empty
  std::optional<json::JsonElement> metadata;
  bool operator==(const AcpBindInfo&) const = default;
};

// The posting side of the agent-run event queue, as the connection that
// owns the queue sees it: one post straight to the server, bypassing the
// queue, and the two disposal steps.
class IAgentRunEventPoster {
 public:
  virtual ~IAgentRunEventPoster() = default;
  virtual boost::asio::awaitable<Result<void>> PostDirectAsync(std::string agent_id, AgentRunEvent event) = 0;
  // Completes once the posting loop has ended (at once when it never ran).
  virtual boost::asio::awaitable<void> WaitStoppedAsync() = 0;
  // Ends every post in progress and refuses later ones.
  virtual void Dispose() = 0;
};

}  // namespace drav
