#pragma once

// The hosted-runtime factory of every vendor driven over ACP, one instance
// per vendor descriptor. It answers what its vendor can do, refuses reviewer
// launches the vendor cannot serve, builds the child's command line, starts
// the child, wraps it in a connection and a runtime, and brings the runtime
// to its session; its reviewers are let in by an AcpReviewerAdmission. A
// start either publishes a started runtime or fails; on every failing path
// the child it spawned is terminated (whole tree) and released before the
// failure leaves the factory, and a reviewer the runtime reaped during its
// launch is reported with the reap's reason rather than the broken pipe that
// followed.
//
// What belongs to other parts of the daemon (the server connection's relay,
// the vendor modules' gates and environments, the model catalogs, the
// activity clock, the transcript journal) arrives through AcpFactoryServices;
// each absent member has the default its comment states.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/borrowed_review.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_permission_surface.h"
#include "daemon/acp/runtime/acp_reviewer_admission.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

enum class AcpRuntimeReason {
  // A reviewer the daemon reaped during its launch; the message is the reap's
  // reason followed by " (transport: <cause>)".
  kAcpReviewerReaped,
};
constexpr std::string_view ReasonText(AcpRuntimeReason reason) {
  switch (reason) {
    case AcpRuntimeReason::kAcpReviewerReaped:
      return "acp_reviewer_reaped";
  }
  return {};
}

// The runtime as its launch sees it. AcpLaunchedRuntime adapts the ACP
// runtime class; tests put their own behind it.
class IAcpLaunchedRuntime {
 public:
  virtual ~IAcpLaunchedRuntime() = default;
  // Brings the child to its session and queues the first prompt. The child
  // is not released on failure.
  virtual boost::asio::awaitable<Result<void>> StartAsync(AcpStartRequest request, CancelToken cancel) = 0;
  // An ACP session was created or loaded.
  virtual bool SessionEstablished() const = 0;
  // The models the agent reported when its session was created.
  virtual std::vector<AcpSessionModel> ReportedModels() const = 0;
  virtual std::optional<TerminationVerdict> ReadTerminationVerdict() const = 0;
  // Stops and releases the child.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
  // What the launch publishes: the runtime and its roles.
  virtual HostedRuntimeStart Published() = 0;
};

template <class Runtime>
class AcpLaunchedRuntime final : public IAcpLaunchedRuntime {
 public:
  explicit AcpLaunchedRuntime(Shared<Runtime> runtime) : runtime_(std::move(runtime)) {}
  boost::asio::awaitable<Result<void>> StartAsync(AcpStartRequest request, CancelToken cancel) override {
    co_return co_await runtime_->StartAsync(std::move(request), std::move(cancel));
  }
  bool SessionEstablished() const override { return runtime_->AcpSessionId().has_value(); }
  std::vector<AcpSessionModel> ReportedModels() const override { return runtime_->ReportedModels(); }
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override {
    return runtime_->ReadTerminationVerdict();
  }
  boost::asio::awaitable<void> DisposeAsync() override { co_await runtime_->DisposeAsync(); }
  HostedRuntimeStart Published() override {
    HostedRuntimeStart published{.roles = runtime_};
    if constexpr (requires { runtime_->ReapGate(); }) published.roles.reap_gate = runtime_->ReapGate();
    return published;
  }

 private:
  Shared<Runtime> runtime_;
};

// Builds the runtime over a spawned child and its connection; it owns them
// from then on.
class IAcpRuntimeConstructor {
 public:
  virtual ~IAcpRuntimeConstructor() = default;
  virtual std::shared_ptr<IAcpLaunchedRuntime> Construct(boost::asio::any_io_executor executor,
                                                         std::unique_ptr<AcpChildProcess> child,
                                                         std::unique_ptr<AcpConnection> connection,
                                                         const AcpVendorDescriptor& descriptor,
                                                         AcpHostedRuntimeOptions options, const Clock& clock) = 0;
};

// The constructor of the ACP runtime class (or of any class with its
// static Create and the members AcpLaunchedRuntime calls).
template <class Runtime>
class AcpRuntimeConstructorOf final : public IAcpRuntimeConstructor {
 public:
  std::shared_ptr<IAcpLaunchedRuntime> Construct(boost::asio::any_io_executor executor,
                                                 std::unique_ptr<AcpChildProcess> child,
                                                 std::unique_ptr<AcpConnection> connection,
                                                 const AcpVendorDescriptor& descriptor, AcpHostedRuntimeOptions options,
                                                 const Clock& clock) override {
    return std::make_shared<AcpLaunchedRuntime<Runtime>>(Runtime::Create(
        std::move(executor), std::move(child), std::move(connection), descriptor, std::move(options), clock));
  }
};

// Starts one child for a launch context.
class IAcpProcessSpawner {
 public:
  virtual ~IAcpProcessSpawner() = default;
  virtual Result<std::unique_ptr<AcpChildProcess>> Spawn(const boost::asio::any_io_executor& executor,
                                                         const RuntimeStartContext& context) = 0;
};

// The MCP surface monitor of each launch (Kiro reviewers').
class IMcpSurfaceMonitors {
 public:
  virtual ~IMcpSurfaceMonitors() = default;
  // None when the launch needs no monitor.
  virtual std::shared_ptr<IMcpSurfaceMonitor> For(const AcpVendorDescriptor& descriptor,
                                                  const RuntimeStartContext& context,
                                                  const std::vector<AcpMcpServerSpec>& review_servers) = 0;
};

// A vendor's model catalog: the models it advertises, the files whose
// change invalidates them, and the models its sessions report.
class IAcpModelCatalog {
 public:
  virtual ~IAcpModelCatalog() = default;
  // `program`: the vendor's program as the factory resolves it now; none
  // when it is not installed.
  virtual boost::asio::awaitable<std::optional<ModelCatalog>> ProbeAsync(std::optional<std::string> program,
                                                                         CancelToken cancel) = 0;
  virtual std::vector<std::string> FingerprintPaths() const = 0;
  // Keeps the models a session reported (the reported-model catalog only):
  // true when kept, false when there was nothing to keep, an error when they
  // could not be kept.
  virtual Result<bool> RecordReported(const std::vector<AcpSessionModel>& models) = 0;
};

// The pid record a launch's reconnects keep.
class IAcpPidRecordSource {
 public:
  virtual ~IAcpPidRecordSource() = default;
  virtual Shared<IAcpPidRecord> PidRecordFor(const RuntimeStartContext& context) const = 0;
};

// The activity clock a launch's runtime advances.
class IAcpActivitySource {
 public:
  virtual ~IAcpActivitySource() = default;
  virtual Shared<IAcpActivity> ActivityFor(const RuntimeStartContext& context) const = 0;
};

// The transcript journal of a launch: the runtime records every envelope it
// emits there.
class IAcpTranscriptJournals {
 public:
  // None when the launch is not journaled.
  using Recorder = std::shared_ptr<IAcpJournalRecorder>;
  virtual ~IAcpTranscriptJournals() = default;
  // Opens the launch's journal with its opening line for `cwd` and `model`
  // (waiting for the journal's path lock). No recorder when the launch is
  // not journaled; an error fails the launch.
  virtual boost::asio::awaitable<Result<Recorder>> OpenAsync(const RuntimeStartContext& context, std::string cwd,
                                                             std::optional<std::string> model) = 0;
};

// What every launch of an ACP factory leans on; each part is required.
struct AcpFactoryParts {
  // The launch's site, program lookup, reviewer gates and vendor
  // environments.
  AcpLaunchParts launch;
  // The runtime class's constructor (AcpRuntimeConstructorOf).
  Shared<IAcpRuntimeConstructor> construct_runtime;
  // The relay of the child's interactions (the permission surface, or the
  // server connection's interaction request) and of the preset's approvals.
  Shared<IAcpInteractionRoute> interactions;
  // The server's lane of each launch's permission surface.
  Shared<IAcpPermissionServer> permission_server;
  // Each launch's permission surface puts a permission prompt to the local
  // approval interfaces (the daemon's prompt broker) and to the server at
  // once, and logs the decision.
  Shared<IPermissionPromptBroker> prompts;
  Shared<IPermissionDecisionLog> decisions;
  // Records and clears the pid of a reconnect's new child for the launch
  // (the agent's process record).
  Shared<IAcpPidRecordSource> pid_records;
  // The runtime's view of each launch's activity clock.
  Shared<IAcpActivitySource> activity;
  // Opens each launch's transcript journal.
  Shared<IAcpTranscriptJournals> journals;
  // Removes secrets from a child's standard error before the debug-frames
  // log shows it.
  Shared<const ILineRedactor> stderr_redactor;
  // Kiro's MCP surface monitor of each reviewer launch.
  Shared<IMcpSurfaceMonitors> mcp_surface_monitors;
  // What an attended agent's approval policy decides with: the server's
  // policy judge, the decision events, the redactor of an action's secrets.
  Shared<IPolicyJudgeGateway> policy_judge;
  Shared<IPolicyDecisionEvents> policy_decisions;
  Shared<const ILineRedactor> policy_redactor;
};

struct AcpFactoryServices {
  std::reference_wrapper<const Clock> clock = SystemClock();
  Logger logger{"drav.Daemon.Acp.Factory"};
  // None: StartRealProcess with this factory's descriptor and settings.
  std::shared_ptr<IAcpProcessSpawner> spawner;
  // By default Copilot's fixed policy for Copilot, the descriptor's own for
  // every other vendor.
  std::optional<ResolvedBorrowedReviewPolicy> borrowed_review_policy;
  // The vendor's model catalog (command-line list, Mistral Vibe probe or the
  // reported-model catalog); none: the vendor advertises no models.
  std::shared_ptr<IAcpModelCatalog> models;
};

// How a launch whose transport failed is told: the transport's own cause,
// and the reaper's verdict first when a reaper ended the runtime.
struct AcpTransportFailures {
  static std::string DescribeTransportCause(const Error& error);
  // The reap's reason with the transport cause, when the runtime was reaped.
  static std::optional<Error> ReclassifyIfReaped(const IAcpLaunchedRuntime& runtime, const Error& error);
};

class AcpHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  static constexpr std::chrono::seconds kTeardownGrace{5};
  // How long the program may take to print its launch help.
  static constexpr std::chrono::seconds kLaunchHelpLimit{10};
  static constexpr LogMessage kLogLaunchHelpLacks{
      1623305170, LogLevel::kWarning, "LogLaunchHelpLacks",
      "{Vendor} at {Program} does not list {Missing} in what '{HelpCommand}' prints; it cannot host this vendor's "
      "launches, which are not offered"};
  // How long a child whose conversation ended during the handshake is given
  // to exit, so that what it wrote to standard error is whole.
  static constexpr std::chrono::seconds kQuitExitWait{2};

  AcpHostedAgentRuntimeFactory(const AcpVendorDescriptor& descriptor, AcpLaunchSettings settings, AcpFactoryParts parts,
                               AcpFactoryServices services);

  std::string Vendor() const override { return std::string(descriptor_.Vendor()); }
  // A vendor whose row names a launch help is available only once its
  // program's help was read (CheckLaunchAsync) and lists what the launch
  // needs; a help that cannot be read tells nothing and leaves it available.
  bool IsAvailable() const override;
  boost::asio::awaitable<bool> CheckLaunchAsync(CancelToken cancel) override;
  std::string CliPath() const override;
  bool SupportsUnattended() const override { return DescribeUnattendedSupport().supported; }
  UnattendedSupport DescribeUnattendedSupport() const override;
  bool SupportsBorrowedReviewFlow() const override { return policy_.supported; }
  std::optional<std::string> BorrowedReviewContainment() const override;
  bool BorrowedReviewRequiresIndependentSnapshot() const override {
    return policy_.containment == AcpBorrowedReviewContainment::kIndependentSnapshot;
  }
  bool SupportsModelSelection() const override { return descriptor_.SupportsModelSelection(); }
  bool SupportsRestartResume() const override { return descriptor_.SupportsRestartResume(); }
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override;
  std::vector<std::string> CatalogFingerprintPaths() const override;

  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                                CancelToken cancel) override;

  // The configured program resolved to an executable, or none.
  std::optional<std::string> ResolveCli() const;
  // The session a daemon restart asks to reopen, or none; refuses to start a
  // fresh session in place of one the vendor cannot reopen.
  Result<std::optional<std::string>> RestartResumeSessionId(const RuntimeStartContext& context) const;
  // How this vendor's unattended reviewers are let in.
  const AcpReviewerAdmission& Reviewers() const { return reviewers_; }
  const ResolvedBorrowedReviewPolicy& BorrowedReviewPolicy() const { return policy_; }
  // What the factory was built with (the composition test reads it).
  const AcpFactoryParts& Parts() const { return parts_; }
  const AcpFactoryServices& Services() const { return services_; }

  // The child of one launch context, started without a shell on pipes.
  Result<std::unique_ptr<AcpChildProcess>> StartRealProcess(const boost::asio::any_io_executor& executor,
                                                            const RuntimeStartContext& context) const;

  // The message of a failed launch: the error's own, or the fallback.
  static std::string DescribeLaunchFailure(const Error& error);
  static std::string FormatFallbackLaunchReason(std::string_view detail);
  // The failure of a start whose child exited during the handshake after it
  // wrote to standard error: its first line, redacted and cut for the
  // server, instead of the handshake's own failure and its sign-in hint.
  std::optional<Error> DescribeQuit(const Error& failure, const std::optional<std::string>& first_stderr_line) const;

  // Releases a spawn no runtime owns: the tree is terminated (at most 5 s),
  // the connection disposed, the child released, and its orphans ended.
  // Never fails.
  boost::asio::awaitable<void> DisposeUnclaimedSpawnAsync(AcpConnection* connection, AcpChildProcess* child) const;
  // Disposes a runtime whose launch failed. Never fails.
  boost::asio::awaitable<void> DisposeRuntimeContainedAsync(IAcpLaunchedRuntime& runtime) const;

 private:
  struct Launch;
  class LaunchRespawner;

  boost::asio::awaitable<Result<HostedRuntimeStart>> StartLaunchAsync(Launch& launch, CancelToken cancel);
  boost::asio::awaitable<Result<void>> PrepareLaunchAsync(Launch& launch);
  Result<AcpHostedRuntimeOptions> RuntimeOptions(Launch& launch, const boost::asio::any_io_executor& executor);
  Result<std::unique_ptr<AcpChildProcess>> SpawnFor(const boost::asio::any_io_executor& executor,
                                                    const RuntimeStartContext& context) const;
  std::vector<AcpMcpServerSpec> SessionMcpServers(const Launch& launch) const;
  // What the runtime's start asks of the child: its directory, prompt,
  // model, MCP servers and the session it resumes.
  AcpStartRequest StartRequestOf(const Launch& launch, const std::optional<std::string>& model) const;
  // The failure a start that failed answers, once the runtime is gone: a
  // reaped child, a program that quit, or a reviewer past its launch cap.
  boost::asio::awaitable<Error> SettleFailedStartAsync(const Launch& launch, IAcpLaunchedRuntime& runtime,
                                                       const Error& failure, const AcpStderrTail& stderr_tail,
                                                       bool deadline_expired);
  void LogSurfaceOnce(Launch& launch, const IAcpLaunchedRuntime& runtime) const;
  void RecordReportedModels(const IAcpLaunchedRuntime& runtime) const;
  std::string WorktreePath(const RuntimeStartContext& context) const;

  const AcpVendorDescriptor& descriptor_;
  const AcpLaunchSettings settings_;
  AcpFactoryParts parts_;
  AcpFactoryServices services_;
  const ResolvedBorrowedReviewPolicy policy_;
  const AcpReviewerAdmission reviewers_;
  // The program whose launch help was read last, and whether it lists what
  // the launch needs.
  struct LaunchCheck {
    std::string program;
    bool runs = true;
  };
  mutable std::mutex launch_check_mutex_;
  std::optional<LaunchCheck> launch_checked_;
};

}  // namespace drav
