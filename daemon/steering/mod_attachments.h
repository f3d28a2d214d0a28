#pragma once

// The registry of terminal sessions attached through the steering plug-in:
// admission, the ways an attachment ends, registration with the server
// across reconnects and restarts, the hand-over of the server's inputs to
// the plug-in's polls, the reports of what became of them, and the state
// file. Loop-only: every table is changed on the daemon's loop, never across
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
#include "core/json/json.h"
#include "core/logging/log.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/steering/attached_report_hub.h"
#include "daemon/steering/mod_attached_agent_runtime.h"
#include "daemon/steering/mod_attachment_store.h"
#include "daemon/steering/mod_report_queue.h"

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

// The answer to a poll: an input handed over, or why the attachment is gone.
struct SteeringNextReply {
  std::optional<std::string> dispatch_id;
  std::optional<std::string> text;
  std::optional<std::string> gone;
  std::optional<bool> retry;
  bool operator==(const SteeringNextReply&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringNextReply", json::Member("dispatchId", &SteeringNextReply::dispatch_id).OmitWhenNull(),
      json::Member("text", &SteeringNextReply::text).OmitWhenNull(),
      json::Member("gone", &SteeringNextReply::gone).OmitWhenNull(),
      json::Member("retry", &SteeringNextReply::retry).OmitWhenNull());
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
  static constexpr std::chrono::seconds kRegistrationWait{15};
  static constexpr std::chrono::seconds kAnswerWait{1};
  static constexpr std::chrono::seconds kAttachBudget{16};
  static constexpr std::chrono::seconds kRunningReportCap{2};
  static constexpr std::chrono::seconds kNextBudget{8};
  static constexpr size_t kMaxTombstones = 256;
  static constexpr size_t kMaxReplaced = 256;
  static constexpr size_t kMaxStopped = 64;
  static constexpr size_t kMaxReported = 1024;
  static constexpr size_t kMaxCarriedFrom = 17;

  static constexpr LogMessage kLogAttached{1937671311, LogLevel::kInformation, "LogAttached",
                                           "Attached agent {AgentId} registered (replacing {ReplacesAgentId})"};
  static constexpr LogMessage kLogAttachRefused{464204984, LogLevel::kInformation, "LogAttachRefused",
                                                "Attached agent {AgentId} refused by the server: {Reason}"};
  static constexpr LogMessage kLogReRegistrationRefused{
      1315074899, LogLevel::kInformation, "LogReRegistrationRefused",
      "Attached agent {AgentId} refused by the server on reconnect: {Reason}"};
  static constexpr LogMessage kLogRegistrationFailed{46591017, LogLevel::kWarning, "LogRegistrationFailed",
                                                     "Attached agent {AgentId} could not be registered: {Why}"};
  static constexpr LogMessage kLogRunningReportFailed{
      1981076205, LogLevel::kWarning, "LogRunningReportFailed",
      "Attached agent {AgentId} could not be reported running: {Why}; a later sweep reports it again"};
  static constexpr LogMessage kLogDetached{1417887783, LogLevel::kInformation, "LogDetached",
                                           "Attached agent {AgentId} detached"};
  static constexpr LogMessage kLogStopped{112729106, LogLevel::kInformation, "LogStopped",
                                          "Attached agent {AgentId} stopped; the process is left as it was"};
  static constexpr LogMessage kLogLapsed{2049770798, LogLevel::kInformation, "LogLapsed",
                                         "Attached agent {AgentId} lapsed after {Seconds}s without a request"};
  static constexpr LogMessage kLogUnregisterFailed{
      1205258810, LogLevel::kWarning, "LogUnregisterFailed",
      "Attached agent {AgentId} could not be unregistered: {Why}; a later sweep tries again"};
  static constexpr LogMessage kLogSteeringUnsupported{
      476571439, LogLevel::kWarning, "LogSteeringUnsupported",
      "The server takes no attached agents, so no terminal session is steered through it"};
  static constexpr LogMessage kLogReRegistrationSlow{
      1430657240, LogLevel::kWarning, "LogReRegistrationSlow",
      "{Count} attached agent(s) had not registered again within {Seconds}s; the registration goes on without them"};
  static constexpr LogMessage kLogSweepFailed{650659414, LogLevel::kWarning, "LogSweepFailed",
                                              "The steering sweep failed"};
  static constexpr LogMessage kLogRestoreFailed{1101260692, LogLevel::kWarning, "LogRestoreFailed",
                                                "Steering state could not be restored, so nothing it held is steered"};
  static constexpr LogMessage kLogUnnamedInput{
      1960413553, LogLevel::kWarning, "LogUnnamedInput",
      "Input for attached agent {AgentId} carried no dispatch id, so it can be neither held nor refused"};
  static constexpr LogMessage kLogUnheldDispatchRejected{
      1645078993, LogLevel::kInformation, "LogUnheldDispatchRejected",
      "Dispatch {DispatchId} handed over to attached agent {AgentId} never reached its mod; reported dropped"};
  static constexpr LogMessage kLogLostDispatchRejected{
      1273942839, LogLevel::kInformation, "LogLostDispatchRejected",
      "Dispatch {DispatchId} of attached agent {AgentId} reported dropped: its mod has no record of it"};

  // `hub`, `consent` and `clock` must outlive the registry. Restores the
  // state file; Start() begins the sweep.
  ModAttachments(boost::asio::any_io_executor executor, std::shared_ptr<IAttachedAgentHub> hub,
                 std::shared_ptr<const IHostedSessionCheck> hosted, ModAttachmentStore store, const LaunchConsentStore& consent, const Clock& clock,
                 std::shared_ptr<DaemonStatusNotifier> status, Logger logger);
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
  boost::asio::awaitable<std::optional<SteeringNextReply>> NextAsync(std::string agent_id, std::string process_key,
                                                                     bool idle,
                                                                     std::optional<std::string> outstanding);
  void HandoverWritten(const json::Guid& dispatch_id) { handover_writes_.erase(dispatch_id.ToString()); }
  boost::asio::awaitable<bool> Link(std::string agent_id, std::optional<std::string> process_key,
                                    json::Guid dispatch_id, std::string session_id, json::Guid row_uuid);
  boost::asio::awaitable<bool> Undelivered(std::string agent_id, std::optional<std::string> process_key,
                                           json::Guid dispatch_id, bool rejected, std::string reason);

  // ---- the orchestrator's and the steering switch's calls ----
  // False when the agent is not attached.
  bool TakeInput(const SendInputCommand& input) override;
  // None when the agent is not attached.
  std::optional<bool> Stop(const std::string& agent_id) override;
  std::vector<std::string> Ids() override;
  void EndAll();
  bool Holds(const std::string& agent_id) const override { return runtimes_.contains(agent_id); }
  // By admission time, then agent id.
  std::vector<ModAttachmentRecord> Live() const;
  std::vector<LiveAttachedSession> LiveSessions() const override;
  // The inputs held for the agent's next poll; 0 when it is not attached.
  size_t HeldCount(const std::string& agent_id) const {
    auto found = runtimes_.find(agent_id);
    return found == runtimes_.end() ? 0 : found->second->HeldCount();
  }
  boost::asio::awaitable<Result<void>> ReRegisterAsync() override;

  // ---- the sweep, public for the daemon's timer and for tests ----
  boost::asio::awaitable<void> SweepAsync();
  boost::asio::awaitable<void> FlushReportsAsync(bool new_sweep) { co_await queue_.FlushAsync(new_sweep); }

  // ---- the report queue's owner ----
  bool HandedOver(const json::Guid& dispatch_id) const override {
    return handed_over_.contains(dispatch_id.ToString());
  }
  void ForgetHandover(const json::Guid& dispatch_id) override { handed_over_.erase(dispatch_id.ToString()); }
  void Save() override;

  // Writes the current state; true when it (or a later snapshot) reached
  // the disk.
  boost::asio::awaitable<bool> TrySaveAsync();
  const ModReportQueue& queue() const { return queue_; }
  bool Reported(const json::Guid& dispatch_id) const { return reported_.contains(dispatch_id.ToString()); }

 private:
  struct Tombstone {
    std::string reason;
    bool retry = false;
    std::string process_key;
  };
  using Runtime = std::shared_ptr<ModAttachedAgentRuntime>;
  using Predicate = std::function<bool(const ModAttachedAgentRuntime&)>;
  using OnEnd = std::function<void(const ModAttachedAgentRuntime&)>;

  bool Accepting() const { return consent_.SteeringOn(); }
  bool IsHosted(const std::string& canonical_session, int pid) const { return hosted_->Hosts(canonical_session, pid); }
  std::optional<std::string> Barred(const std::string& agent_id, const std::string& canonical_session,
                                    const std::string& process_key,
                                    const std::optional<std::string>& replaces_agent_id) const;
  bool CarriesOnBack(const std::string& process_key, const std::optional<std::string>& replaces_agent_id) const;
  std::pair<std::string, bool> RefusalOf(const std::optional<std::string>& server_reason, const std::string& agent_id,
                                         const std::string& process_key,
                                         const std::optional<std::string>& replaces_agent_id) const;
  std::optional<std::string> Admit(const ModAttachmentRecord& record);
  void Forget(const std::string& agent_id, const std::string& reason, bool retry);
  void EndHere(const std::string& agent_id, const std::string& reason);
  void SetTombstone(const std::string& agent_id, std::string reason, bool retry, std::string process_key);
  void PruneReplaced();
  void PruneCarriedFrom();
  void ForgetProcess(const std::string& process_key);
  void QueueUnconfirmed(const std::string& process_key);
  void RejectUnheld(const std::string& process_key);
  void NoteReported(const std::string& dispatch_id);
  SteeringNextReply GoneReply(const std::string& agent_id, const std::string& process_key) const;
  void DropAllHeld();
  void UnregisterEnded(const std::vector<std::string>& agent_ids);
  void Pulse();
  void Restore(const ModAttachmentFile& file);
  void Clear();
  ModAttachmentFile Snapshot() const;
  boost::asio::awaitable<bool> ReportAsync(const std::string& agent_id, const std::optional<std::string>& process_key,
                                           ModInputReport report);

  boost::asio::awaitable<std::optional<bool>> SteersAsync();
  boost::asio::awaitable<void> ProbeAsync(std::string connection_id, Completion<std::optional<bool>> probe);
  boost::asio::awaitable<void> RegisterAllAsync(std::vector<std::string> agent_ids);
  boost::asio::awaitable<void> RegisterAsync(std::string agent_id);
  void ReportRunning(const ModAttachmentRecord& record, std::chrono::nanoseconds wait,
                     std::shared_ptr<Completion<Done>> reported);
  boost::asio::awaitable<void> ReportRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait);
  boost::asio::awaitable<void> SendRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait,
                                                std::shared_ptr<int> token);
  boost::asio::awaitable<void> ReportPendingAsync(std::vector<std::string> agent_ids);
  boost::asio::awaitable<void> SweepOnceAsync();
  boost::asio::awaitable<void> LapseAsync();
  boost::asio::awaitable<bool> EndAsync(std::string agent_id, std::string reason, bool retry, Predicate condition,
                                        OnEnd before);
  boost::asio::awaitable<void> UnregisterAsync(std::string agent_id);
  boost::asio::awaitable<void> SendPendingUnregistrationsAsync();
  boost::asio::awaitable<void> SendPendingUnregistrationAsync(std::string agent_id);
  boost::asio::awaitable<void> RejectLostAsync(Runtime runtime, json::Guid dispatch_id, Clock::SteadyTime deadline);
  boost::asio::awaitable<void> SweepLoopAsync();
  boost::asio::awaitable<void> WriteLoopAsync();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<IAttachedAgentHub> hub_;
  const std::shared_ptr<const IHostedSessionCheck> hosted_;
  ModAttachmentStore store_;
  const LaunchConsentStore& consent_;
  const Clock& clock_;
  std::shared_ptr<DaemonStatusNotifier> status_;
  Logger logger_;
  ModReportQueue queue_;
  KeyedAsyncGate agent_gate_;
  TaskScope tasks_;

  std::map<std::string, Runtime> runtimes_;
  std::set<std::string> unregistered_;  // registration owed
  std::set<std::string> pending_unregistrations_;
  std::map<std::string, std::shared_ptr<int>> running_reports_;
  std::map<std::string, ModHandover> handed_over_;  // by dispatch id text
  std::set<std::string> handover_writes_;
  std::map<std::string, std::string> replaced_;
  std::map<std::string, std::string> carried_from_;
  std::deque<ModStoppedPair> stopped_;
  std::set<std::string> reported_;
  std::deque<std::string> reported_order_;
  std::map<std::string, Tombstone> tombstones_;
  std::deque<std::string> tombstone_order_;

  // The steering answer of one hub connection, and the probe in flight.
  std::optional<std::pair<std::string, bool>> steers_;
  std::optional<std::pair<std::string, Completion<std::optional<bool>>>> probe_;
  std::optional<Completion<Done>> sweep_;

  // Saves: one write at a time, on the pool; the newest snapshot waits for
  // the write in progress and answers for the snapshots it superseded.
  struct PendingWrite {
    ModAttachmentFile file;
    std::vector<Completion<bool>> waiters;
  };
  std::optional<PendingWrite> pending_write_;
  std::optional<Completion<bool>> last_save_;
  bool writing_ = false;
};

}  // namespace drav
