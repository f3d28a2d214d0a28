#pragma once

// The daemon's one table of permission prompts that wait for a person. A
// runtime (or the loopback bridge) registers a prompt and awaits its
// settlement; the approval interfaces on the control socket subscribe to
// the stream of pending and resolved prompts and answer them; the server's
// answer settles through the same call. The first settlement wins.
//
// The broker also withdraws prompts that became pointless (the agent went
// away, the vendor reported the tool call settled, the turn ended), and to
// tell such a report's call apart from an unrelated later one it remembers
// the calls it allowed (the owed calls) until they are reported settled.
//
// Loop-only: every operation runs to its end without suspending, so all
// subscribers see one order of items and a new subscriber's replay and its
// registration leave no gap. A settlement completes its waiter by posting.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/relay_records.h"
#include "core/control/permission_messages.h"
#include "core/json/values.h"
#include "daemon/control/permission_ipc.h"
#include "daemon/runtimes/permission_prompts.h"

namespace drav {

class PermissionPromptBroker final : public IPermissionPrompts, public IPermissionPromptBroker {
 public:
  // Owed calls kept per (agent, session, subagent); past it a call is lost.
  static constexpr size_t kMaxOwedCalls = 64;

  explicit PermissionPromptBroker(boost::asio::any_io_executor executor);

  // A prompt of an agent already withdrawn completes at once ("withdrawn",
  // "agent_gone"). A request id already pending is refused with nothing
  // changed: "permission request <id> is already pending".
  Result<Completion<PermissionSettlement>> Register(PermissionPendingDto prompt,
                                                    std::optional<std::string> subagent_id) override;
  bool TrySettle(std::string_view request_id, PermissionDecision decision, std::string outcome,
                 std::string source) override;
  // Settles only while nobody subscribes; false leaves the prompt pending.
  bool TrySettleIfNoSubscriber(std::string_view request_id, PermissionDecision decision, std::string outcome,
                               std::string source);
  bool TryCorrelate(std::string_view request_id, std::string server_request_id) override;

  PermissionSubscriber Subscribe(boost::asio::any_io_executor executor) override;
  void Unsubscribe(uint64_t id) override;

  // The agent is gone for the daemon's life: its prompts are withdrawn, its
  // owed calls forgotten, and its later prompts withdrawn at once.
  void WithdrawForAgent(const std::string& agent_id);
  // The vendor reports one tool call settled; true when that withdrew a
  // pending prompt.
  bool TryWithdrawTool(const std::string& agent_id, const std::string& session_id, const std::string& tool_use_id,
                       const std::optional<std::string>& subagent_id, const std::optional<std::string>& tool_name,
                       const std::optional<json::JsonElement>& tool_input,
                       std::optional<std::chrono::system_clock::time_point> sent_at);
  // The vendor reports a turn ended; the number of prompts withdrawn.
  int WithdrawTurn(const std::string& agent_id, const std::string& session_id,
                   const std::optional<std::string>& subagent_id,
                   std::optional<std::chrono::system_clock::time_point> sent_at);
  bool HasPendingFor(std::string_view agent_id) const;
  // A call allowed without a prompt (by policy) will be reported settled.
  void OweCall(const PermissionPendingDto& prompt, const std::optional<std::string>& subagent_id);

  size_t SubscriberCount() const { return subscribers_.size(); }

 private:
  struct Entry {
    PermissionPendingDto dto;
    Completion<PermissionSettlement> done;
    std::optional<std::string> subagent_id;
    int64_t seq = 0;
    std::optional<json::JsonElement> match_input;
  };
  struct AllowedCall {
    PermissionPendingDto dto;
    std::optional<std::string> subagent_id;
    std::optional<json::JsonElement> input;
  };
  using CallKey = std::tuple<std::string, std::string, std::optional<std::string>>;

  bool SettleLocked(std::string_view request_id, const PermissionDecision& decision, std::string outcome,
                    std::string source, bool owe);
  void OweLocked(const PermissionPendingDto& prompt, const std::optional<std::string>& subagent_id,
                 std::optional<json::JsonElement> key);
  void LoseCountLocked(const PermissionPendingDto& prompt, const std::optional<std::string>& subagent_id);
  void Broadcast(const PermissionStreamItem& item);

  boost::asio::any_io_executor executor_;
  std::map<std::string, Entry, std::less<>> pending_;
  std::map<uint64_t, std::shared_ptr<PermissionStreamQueue>> subscribers_;
  uint64_t last_subscriber_ = 0;
  std::set<std::string, std::less<>> gone_agents_;
  std::vector<AllowedCall> owed_;
  // The latest request time of a call that cannot be matched, or none for
  // the no-time marker, which absorbs every later time.
  std::map<CallKey, std::optional<int64_t>> lost_counts_;
  int64_t counter_ = 0;
};

}  // namespace drav
