#pragma once

// The registry of terminal sessions attached through the steering plug-in:
// admission and the ways an attachment ends, over tables its parts share
// (ModAttachmentState); registration with the server across reconnects and
// restarts is ModServerRegistration's, the hand-over of the server's inputs
// to the plug-in's polls and the reports of what became of them
// ModHandovers', the state file ModStateWriter's. Loop-only: every table is changed on the daemon's loop, never across
// an await; per-agent work is ordered by a gate keyed by agent id.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/keyed_async_gate.h"
#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/claude/mod_attached_agent_runtime.h"
#include "daemon/steering/mod_attachment_state.h"
#include "daemon/steering/mod_attachment_store.h"
#include "daemon/steering/mod_handovers.h"
#include "daemon/steering/mod_report_queue.h"
#include "daemon/steering/mod_server_registration.h"
#include "daemon/steering/mod_state_writer.h"

namespace drav {

// The answer to an attach: attached with a poll interval, or refused with a
// reason and whether trying again later can succeed.
struct SteeringAttachReply {
  std::optional<std::string> agent_id;
  std::optional<int32_t> poll_interval_ms;
  std::optional<std::string> refused;
  std::optional<bool> retry;

  static SteeringAttachReply Attached(std::string agent_id, std::chrono::milliseconds interval) {
    return {.agent_id = std::move(agent_id), .poll_interval_ms = static_cast<int32_t>(interval.count())};
  }
  static SteeringAttachReply Refusal(std::string reason, bool retry) {
    return {.refused = std::move(reason), .retry = retry};
  }
  bool operator==(const SteeringAttachReply&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringAttachReply", json::Member("agentId", &SteeringAttachReply::agent_id).OmitWhenNull(),
      json::Member("pollIntervalMs", &SteeringAttachReply::poll_interval_ms).OmitWhenNull(),
      json::Member("refused", &SteeringAttachReply::refused).OmitWhenNull(),
      json::Member("retry", &SteeringAttachReply::retry).OmitWhenNull());
};

// The attached sessions as the status readings list them, read from the
// registry's state.
class ModLiveAttachments final : public ILiveAttachedSessions {
 public:
  explicit ModLiveAttachments(Shared<const ModAttachmentState> state) : state_(std::move(state)) {}
  std::vector<LiveAttachedSession> LiveSessions() const override;

 private:
  Shared<const ModAttachmentState> state_;
};

// Whether the daemon hosts a session itself (by canonical session id or
// process id): such a session is never attached.
class IHostedSessionCheck {
 public:
  virtual ~IHostedSessionCheck() = default;
  virtual bool Hosts(const std::string& canonical_session, int pid) const = 0;
};

class ModAttachments final : public IAttachedSessions,
                             public IHubLinkObserver,
                             public IModReportOwner,
                             public std::enable_shared_from_this<ModAttachments> {
 public:
  static constexpr std::chrono::seconds kPollInterval{1};
  static constexpr std::chrono::seconds kLapseAfter{30};
  static constexpr std::chrono::seconds kSweepPeriod{5};
  static constexpr std::chrono::seconds kRegistrationWait = ModServerRegistration::kRegistrationWait;
  static constexpr std::chrono::seconds kAnswerWait{1};
  static constexpr std::chrono::seconds kAttachBudget{16};
  static constexpr std::chrono::seconds kRunningReportCap = ModServerRegistration::kRunningReportCap;

  static constexpr LogMessage kLogAttached{1937671311, LogLevel::kInformation, "LogAttached",
                                           "Attached agent {AgentId} registered (replacing {ReplacesAgentId})"};
  static constexpr LogMessage kLogAttachRefused{464204984, LogLevel::kInformation, "LogAttachRefused",
                                                "Attached agent {AgentId} refused by the server: {Reason}"};
  static constexpr LogMessage kLogDetached{1417887783, LogLevel::kInformation, "LogDetached",
                                           "Attached agent {AgentId} detached"};
  static constexpr LogMessage kLogStopped{112729106, LogLevel::kInformation, "LogStopped",
                                          "Attached agent {AgentId} stopped; the process is left as it was"};
  static constexpr LogMessage kLogLapsed{2049770798, LogLevel::kInformation, "LogLapsed",
                                         "Attached agent {AgentId} lapsed after {Seconds}s without a request"};
  static constexpr LogMessage kLogSweepFailed{650659414, LogLevel::kWarning, "LogSweepFailed",
                                              "The steering sweep failed"};
  static constexpr LogMessage kLogRestoreFailed{1101260692, LogLevel::kWarning, "LogRestoreFailed",
                                                "Steering state could not be restored, so nothing it held is steered"};

  // `hub`, `consent` and `clock` must outlive the registry. Restores the
  // state file; Start() begins the sweep.
  ModAttachments(boost::asio::any_io_executor executor, Shared<IAttachedAgentHub> hub,
                 Shared<const IHostedSessionCheck> hosted, ModAttachmentStore store, const LaunchConsentStore& consent,
                 const Clock& clock, std::shared_ptr<DaemonStatusNotifier> status, Logger logger);
  // Over `state`, made before the registry so that the status readings
  // built before the hub link read the attachments there.
  ModAttachments(boost::asio::any_io_executor executor, Shared<ModAttachmentState> state, Shared<IAttachedAgentHub> hub,
                 Shared<const IHostedSessionCheck> hosted, ModAttachmentStore store, const LaunchConsentStore& consent,
                 const Clock& clock, std::shared_ptr<DaemonStatusNotifier> status, Logger logger);
  ~ModAttachments() override;

  // Subscribes to the hub's events and starts the sweep timer.
  void Start();
  // A lost connection drops the held input; a registration probes whether
  // the server steers, flushes the reports and sweeps.
  void ConnectionLost() override;
  void Registered() override;
  boost::asio::awaitable<void> StopAsync();

  // ---- the plug-in's requests ----
  boost::asio::awaitable<SteeringAttachReply> AttachAsync(std::string session_id, std::string process_key,
                                                          std::optional<std::string> replaces_agent_id,
                                                          CancelToken cancel = {});
  boost::asio::awaitable<void> DetachAsync(std::string agent_id, std::optional<std::string> process_key);
  // Polls, hand-overs and the plug-in's reports.
  ModHandovers& Handovers() { return handovers_; }
  void HandoverWritten(const json::Guid& dispatch_id) { state_->handover_writes.erase(dispatch_id.ToString()); }

  // ---- the orchestrator's and the steering switch's calls ----
  // False when the agent is not attached.
  bool TakeInput(const SendInputCommand& input) override { return handovers_.TakeInput(input); }
  // None when the agent is not attached.
  std::optional<bool> Stop(const std::string& agent_id) override;
  std::vector<std::string> Ids() override;
  void EndAll();
  bool Holds(const std::string& agent_id) const override { return state_->runtimes.contains(agent_id); }
  // By admission time, then agent id.
  std::vector<ModAttachmentRecord> Live() const { return state_->Live(); }
  std::vector<LiveAttachedSession> LiveSessions() const override;
  // The inputs held for the agent's next poll; 0 when it is not attached.
  size_t HeldCount(const std::string& agent_id) const {
    auto found = state_->runtimes.find(agent_id);
    return found == state_->runtimes.end() ? 0 : found->second->HeldCount();
  }
  boost::asio::awaitable<Result<void>> ReRegisterAsync() override { return registration_.ReRegisterAsync(); }

  // ---- the sweep, public for the daemon's timer and for tests ----
  boost::asio::awaitable<void> SweepAsync();
  boost::asio::awaitable<void> FlushReportsAsync(bool new_sweep) { co_await queue_.FlushAsync(new_sweep); }

  // ---- the report queue's owner ----
  bool HandedOver(const json::Guid& dispatch_id) const override {
    return state_->handed_over.contains(dispatch_id.ToString());
  }
  void ForgetHandover(const json::Guid& dispatch_id) override;
  void Save() override { writer_.Save(); }

  // Writes the current state; true when it (or a later snapshot) reached
  // the disk.
  boost::asio::awaitable<bool> TrySaveAsync() { return writer_.TrySaveAsync(); }
  const ModReportQueue& queue() const { return queue_; }
  bool Reported(const json::Guid& dispatch_id) const { return state_->reported.contains(dispatch_id.ToString()); }

 private:
  using Predicate = std::function<bool(const ModAttachedAgentRuntime&)>;
  using OnEnd = std::function<void(const ModAttachedAgentRuntime&)>;

  bool Accepting() const { return consent_.SteeringOn(); }
  bool IsHosted(const std::string& canonical_session, int pid) const { return hosted_->Hosts(canonical_session, pid); }
  std::optional<std::string> Admit(const ModAttachmentRecord& record);
  void UnregisterEnded(const std::vector<std::string>& agent_ids);
  boost::asio::awaitable<void> SweepOnceAsync();
  boost::asio::awaitable<void> LapseAsync();
  boost::asio::awaitable<bool> EndAsync(std::string agent_id, std::string reason, bool retry, Predicate condition,
                                        OnEnd before);
  boost::asio::awaitable<void> SweepLoopAsync();

  boost::asio::any_io_executor executor_;
  Shared<IAttachedAgentHub> hub_;
  const Shared<const IHostedSessionCheck> hosted_;
  const LaunchConsentStore& consent_;
  const Clock& clock_;
  Logger logger_;
  // Shared with the registration's running reports, which may outlive a
  // wait that gave up on them.
  const std::shared_ptr<ModAttachmentState> state_;
  ModReportQueue queue_;
  KeyedAsyncGate agent_gate_;
  TaskScope tasks_;
  ModStateWriter writer_;
  ModServerRegistration registration_;
  ModHandovers handovers_;
  std::optional<Completion<Done>> sweep_;
};

}  // namespace drav
