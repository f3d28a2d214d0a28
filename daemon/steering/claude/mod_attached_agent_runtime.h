#pragma once

// One attached terminal session as the daemon holds it: its attachment
// record, the time of the plug-in's last request, and the server's inputs
// held for the plug-in's next poll, each with the hub connection it arrived
// under (an input never crosses to another connection). As a hosted-agent
// runtime it takes only the server's dispatches: the terminal belongs to
// someone else, so keys, raw input and typed input are refused, and a stop
// never signals or waits for its process. Loop-only.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/json/json.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "daemon/steering/claude/mod_attachment_records.h"

namespace drav {

class ModAttachedAgentRuntime final : public IHostedAgentRuntime {
 public:
  struct HeldInput {
    std::string text;
    std::optional<std::string> connection_id;
    json::Guid dispatch_id;
  };

  // `hub` tells the connection an input arrives under.
  ModAttachedAgentRuntime(ModAttachmentRecord record, Shared<const IAttachedAgentHub> hub, const Clock& clock)
      : record_(std::move(record)), hub_(std::move(hub)), clock_(clock), last_request_(clock.SteadyNow()) {}

  const ModAttachmentRecord& Attachment() const { return record_; }
  // A new attach of the same process: the new record, and a request.
  void Reattach(ModAttachmentRecord record) {
    record_ = std::move(record);
    Touch();
  }
  void Touch() { last_request_ = clock_.SteadyNow(); }
  Clock::SteadyTime LastRequest() const { return last_request_; }

  // Holds the input under the current hub connection unless that dispatch
  // is already held.
  void HoldDispatched(std::string text, json::Guid dispatch_id);
  // Drops the inputs held under another (or no) connection id, then the
  // oldest remaining one, left in place.
  std::optional<HeldInput> OldestHeld(const std::optional<std::string>& connection_id);
  void RemoveHeld(const json::Guid& dispatch_id);
  size_t HeldCount() const { return held_.size(); }
  void DropHeld() { held_.clear(); }

  // Only one poll at a time: false when one runs.
  bool TryBeginPoll() { return !std::exchange(polling_, true); }
  void EndPoll() { polling_ = false; }

  // ---- the hosted-agent runtime ----
  std::string Vendor() const override { return std::string(ModAgentIds::VendorId()); }
  std::string RuntimeTransport() const override { return "mod"; }
  int Pid() const override { return ModAgentIds::PidOf(record_.process_key); }
  bool HasExited() const override { return false; }
  std::optional<int> ExitCode() const override { return std::nullopt; }
  // The session runs in the person's own terminal: nothing here waits for
  // its end.
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  // Holds the input for the plug-in; admitted with no write to wait for.
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

 private:
  ModAttachmentRecord record_;
  Shared<const IAttachedAgentHub> hub_;
  const Clock& clock_;
  Clock::SteadyTime last_request_;
  std::deque<HeldInput> held_;
  bool polling_ = false;
};

}  // namespace drav
