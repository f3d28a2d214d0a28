#pragma once

// Answers the requests a hosted `codex app-server` child sends us. Anything
// that is not an approval request is declined at once. A command or
// file-change approval is first put to the approval policy; what the policy
// leaves open (and every permissions grant) becomes an approval card that
// the server relays to the person, waiting at most the bridge's time-out.
// Silence, cancellation and failure decline: once a card is relayed the
// child always gets an answer.
//
// Loop-only: the connection hands it one request at a time, so at most one
// card is open.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_hosted_policy_seam.h"
#include "daemon/vendors/codex/codex_item_memories.h"

namespace drav {

// The server's interaction relay. `timeout` ends the wait too, and a wait
// it ends is settled on the server as a time-out rather than a
// cancellation.
class ICodexInteractionRelay {
 public:
  virtual ~ICodexInteractionRelay() = default;
  virtual boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAcpInteractionAsync(
      AcpInteractionRequest request, CancelToken cancel, CancelToken timeout) = 0;
  // Whether requests reach a person at all (not so without a hub link).
  virtual bool Relays() const { return true; }
};

class CodexApprovalBridge final : public ICodexServerRequestHandler {
 public:
  static constexpr std::chrono::seconds kMinTimeout{1};
  static constexpr std::chrono::seconds kMaxTimeout{3600};

  // `timeout` (how long one card waits) is held between kMinTimeout and
  // kMaxTimeout.
  CodexApprovalBridge(ICodexInteractionRelay& relay, std::string agent_id, Logger logger,
                      std::chrono::nanoseconds timeout, const Clock& clock,
                      std::optional<std::reference_wrapper<ICodexHostedPolicySeam>> seam);

  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                                        CancelToken cancel) override;
  // The answer to one request of the child.
  boost::asio::awaitable<Result<json::JsonElement>> HandleAsync(std::string method,
                                                                std::optional<json::JsonElement> params,
                                                                CancelToken cancel);

  // The changes announced for recent file-change items; the runtime feeds it.
  CodexFileChanges& FileChanges() { return file_changes_; }
  // 1 while a card waits for the person: a compaction is refused then.
  int32_t OpenApprovalCards() const { return open_cards_.load(std::memory_order_acquire); }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  ICodexInteractionRelay& relay_;
  std::string agent_id_;
  Logger logger_;
  std::chrono::nanoseconds timeout_;
  const Clock& clock_;
  // The launch's approval policy; none: every request goes to the person.
  const std::optional<std::reference_wrapper<ICodexHostedPolicySeam>> seam_;
  CodexFileChanges file_changes_;
  std::atomic<int32_t> open_cards_{0};
};

}  // namespace drav
