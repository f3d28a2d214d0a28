#pragma once

// What the ACP vendors' factories and their launched agents need from the
// rest of the daemon: the server's side of a session's binding and
// transcript (over the hub link), the services every ACP factory shares
// (the interaction relay, the auto-approval notice, the agent's activity
// clock and pid record), and the binding of a launched agent's transcript.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/host/acp_launch_binding.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/vendors/codex/codex_approval_bridge.h"

namespace drav {

class AgentInstance;
class AgentOrchestrator;
class AgentPidRecordStore;
class IOrchestratorHub;
class RelayClient;
class ServerConnection;

// The hub link's ACP session calls. Once the connection is gone every call
// fails as cancelled. Runs on the connection's loop.
class AcpServerHub final : public IAcpSessionBindHub, public IAcpTranscriptHub {
 public:
  explicit AcpServerHub(std::weak_ptr<RelayClient> relays) : connection_(std::move(relays)) {}

  boost::asio::awaitable<Result<void>> AcpSessionStartedAsync(std::string agent_id, std::string vendor,
                                                              std::string acp_session_id, std::string cwd,
                                                              std::string model, CancelToken cancel) override;
  boost::asio::awaitable<Result<AcpBatchAck>> SendAcpEventsAsync(std::string agent_id, std::string acp_session_id,
                                                                 std::vector<AcpEventEnvelope> envelopes,
                                                                 CancelToken cancel) override;
  boost::asio::awaitable<Result<AcpSourceClaimOutcome>> AcpSessionSourceClaimAsync(std::string agent_id,
                                                                                  std::string acp_session_id,
                                                                                  CancelToken cancel) override;

  void RegisterBinding(const std::string& agent_id, AcpBindInfo info) override;
  void RemoveBinding(const std::string& agent_id) override;
  boost::asio::awaitable<Result<AcpLaunchConfirmOutcome>> ConfirmSessionLaunchAsync(std::string agent_id,
                                                                                    std::string session_id,
                                                                                    int64_t ownership_token,
                                                                                    CancelToken cancel) override;

 private:
  std::weak_ptr<RelayClient> connection_;
};

// The pid record of one launch's in-place reconnects: Record rewrites the
// agent's record for the new child (keeping what the launch wrote: kind,
// vendor, flow), Clear deletes it. Until the launch has written its record
// nothing is known of the agent, so Record fails.
class AcpReconnectPidRecord final : public IAcpPidRecord {
 public:
  // `store` and `clock` outlive the record.
  AcpReconnectPidRecord(const AgentPidRecordStore& store, std::string agent_id, std::string daemon_id,
                        std::string daemon_epoch, const Clock& clock);
  Result<void> Record(pid_t pid) override;
  void Clear() override;

 private:
  const AgentPidRecordStore& store_;
  const std::string agent_id_;
  const std::string daemon_id_;
  const std::string daemon_epoch_;
  const Clock& clock_;
  std::mutex mutex_;
  // What the launch wrote, kept from the first read: a failed candidate's
  // clear deletes the record, and the next candidate writes it again.
  std::optional<PidRecordAgent> known_;
};

// Each launch's reconnects keep the agent's record in the orchestrator's
// store; without a store (no state directory) nothing can be recorded.
class AcpReconnectPidRecordSource final : public IAcpPidRecordSource {
 public:
  // Without `store` every record is unwired; `clock` outlives the source.
  AcpReconnectPidRecordSource(std::optional<std::reference_wrapper<const AgentPidRecordStore>> store,
                              std::string daemon_id, std::string daemon_epoch, const Clock& clock)
      : store_(store), daemon_id_(std::move(daemon_id)), daemon_epoch_(std::move(daemon_epoch)), clock_(clock) {}
  Shared<IAcpPidRecord> PidRecordFor(const RuntimeStartContext& context) const override;

 private:
  const std::optional<std::reference_wrapper<const AgentPidRecordStore>> store_;
  const std::string daemon_id_;
  const std::string daemon_epoch_;
  const Clock& clock_;
};

// A child's interactions go to the server; once the connection is gone a
// request fails (the agent sees it declined), a notice is dropped and an
// answer given elsewhere is not told. Codex app-server approval cards take
// the same road.
class ServerInteractionRoute final : public IAcpInteractionRoute,
                                     public IAcpPermissionServer,
                                     public ICodexInteractionRelay {
 public:
  ServerInteractionRoute(boost::asio::any_io_executor executor, std::weak_ptr<ServerConnection> connection)
      : executor_(std::move(executor)), connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                               CancelToken cancel) override;
  void NotifyAutoApproval(const AcpAutoApprovalNotice& notice) override;
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAsync(
      AcpInteractionRequest request, std::function<void(const std::string&)> on_request_id,
      CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> ResolveAsync(std::string acp_session_id, std::string request_id,
                                                    AcpInteractionDecision decision) override;
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAcpInteractionAsync(AcpInteractionRequest request,
                                                                                  CancelToken cancel,
                                                                                  CancelToken timeout) override;

 private:
  boost::asio::any_io_executor executor_;
  std::weak_ptr<ServerConnection> connection_;
};

// Each launch's runtime advances the agent's activity clock; a launch
// without one advances nothing.
class AgentClockActivitySource final : public IAcpActivitySource {
 public:
  Shared<IAcpActivity> ActivityFor(const RuntimeStartContext& context) const override;
};

// Each launch's transcript journal is the one the orchestrator built for
// it: the launch opens it with its opening line and records into it. A
// launch given no journal, or whose journal cannot be opened (its path lock
// stays taken for 2 s, the file cannot be written), is not journaled.
class AgentTranscriptJournals final : public IAcpTranscriptJournals {
 public:
  boost::asio::awaitable<Result<Recorder>> OpenAsync(const RuntimeStartContext& context, std::string cwd,
                                                     std::optional<std::string> model) override;
};

struct AcpSharedServicesInputs {
  boost::asio::any_io_executor executor;
  std::weak_ptr<ServerConnection> connection;
  // The orchestrator's pid-record store; none for a runtime with no state
  // directory (a test's): its records are unwired.
  std::optional<std::reference_wrapper<const AgentPidRecordStore>> pid_records;
  std::string daemon_id;
  std::string daemon_epoch;
  std::reference_wrapper<const Clock> clock = SystemClock();
  // The launch's site, program lookup, reviewer gates and vendor
  // environments (DaemonAcpLaunchParts).
  AcpLaunchParts launch;
  // The launches' transcript journals (AgentTranscriptJournals).
  Shared<IAcpTranscriptJournals> journals;
  // The daemon's prompt broker and permission decision log.
  Shared<IPermissionPromptBroker> prompts;
  Shared<IPermissionDecisionLog> decisions;
  // The daemon's redactor of secrets (SecretLineRedactor).
  Shared<const ILineRedactor> redactor;
  // What watches a reviewer's MCP surface, as the host chose it.
  Shared<IMcpSurfaceMonitors> mcp_surface_monitors;
  // The approval policy's judge, decision events and redactor.
  Shared<IPolicyJudgeGateway> policy_judge;
  Shared<IPolicyDecisionEvents> policy_decisions;
  Shared<const ILineRedactor> policy_redactor;
};

// What every ACP factory shares: a permission prompt goes to the local
// approval interfaces and the server at once, other interactions to the
// server alone; each runtime is the ACP runtime class.
struct AcpSharedFactory {
  AcpFactoryParts parts;
  AcpFactoryServices services;
};
AcpSharedFactory AcpSharedServices(AcpSharedServicesInputs inputs);

// Binds each launched agent's transcript on the server and forwards it:
// the launch pipeline calls Bind once the agent is registered. Nothing is
// recorded for a server-silent (private or refused) agent.
class AcpTranscriptBinder final : public IAcpTranscriptBinding {
 public:
  // `reports` takes the launch failures and outlives the binder; a binding
  // that outlives the orchestrator binds nothing more.
  AcpTranscriptBinder(boost::asio::any_io_executor executor, Shared<AcpServerHub> hub, const Clock& clock,
                      std::weak_ptr<AgentOrchestrator> orchestrator, IOrchestratorHub& reports, Logger logger);

  void Bind(const std::shared_ptr<AgentInstance>& agent, const Shared<IAcpTranscriptSource>& source) override;

 private:
  boost::asio::any_io_executor executor_;
  Shared<AcpServerHub> hub_;
  const Clock& clock_;
  std::weak_ptr<AgentOrchestrator> orchestrator_;
  IOrchestratorHub& reports_;
  Logger logger_;
};

}  // namespace drav
