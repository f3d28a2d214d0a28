#pragma once

// The runtime factory of the vendor "codex". Each launch runs over one of two
// transports: "pty" (the interactive Codex program in a pseudo-terminal,
// started by the terminal runtime factory with the Codex launcher's argument
// vector) or "app-server" (`codex app-server` driven over JSON-RPC on its
// standard streams). The factory chooses the transport of each launch,
// refuses a launch that cannot run on the transport it needs, and readies an
// app-server launch (preparation, arguments, environment) before handing it
// to the app-server runtimes. Capability answers are the terminal factory's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/config/capability_refresh_request.h"
#include "daemon/config/codex_transport_resolution.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_app_server_runtime_options.h"
#include "daemon/vendors/codex/codex_posture_policy.h"

namespace drav {

class DaemonConfig;
class CodexLauncher;

// What the factory decided for one app-server launch.
struct CodexAppServerStart {
  // The Codex program, resolved through the registry's launch command.
  std::string program;
  // The arguments after "app-server".
  std::vector<std::string> arguments;
  // The child's whole environment: the daemon's own, with the inherited
  // markers, harness sessions and account removals taken out and the
  // launch's values set.
  EnvironmentMap environment;
  std::string working_directory;
  CodexPosture posture;
  // None, "user" or "auto_review".
  std::optional<std::string> approvals_reviewer;
  // The daemon's version, "0.0.0" when it has none.
  std::string client_version;
  // The approval card's answer limit, at least 1 s.
  std::chrono::seconds approval_timeout{45};
  // The bound of the handshake, up to the thread; at least 1 s.
  std::chrono::seconds launch_deadline = CodexAppServerRuntimeOptions::kLaunchDeadline;
  // The launch as the orchestrator started it; its launch identity is
  // `context.launch_identity`.
  RuntimeStartContext context;
};

// Builds and starts the app-server runtime of a launch.
class ICodexAppServerRuntimes {
 public:
  virtual ~ICodexAppServerRuntimes() = default;
  // The started runtime (its transcript source set), or the error that
  // ended the start. A failed start leaves nothing running: what was built
  // is disposed before the error is returned.
  virtual boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(CodexAppServerStart start,
                                                                      CancelToken cancel) = 0;
};

// The installed version as the launcher's program answers "--version", in
// one attempt of at most 3 s.
class LaunchCodexVersion final : public ICodexVersionSource {
 public:
  // `stopping`: the daemon's stop, which ends a probe still running.
  LaunchCodexVersion(std::shared_ptr<const CodexLauncher> launcher, CancelToken stopping)
      : launcher_(std::move(launcher)), stopping_(std::move(stopping)) {}
  std::optional<std::string> InstalledVersion() const override;

 private:
  std::shared_ptr<const CodexLauncher> launcher_;
  const CancelToken stopping_;
};

class CodexHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  static constexpr std::string_view kBelowFloorRefresh = "the installed Codex is below the app-server floor";
  static constexpr std::string_view kReviewerResumeOnPty =
      "codex: a reviewer resume requires the app-server route; refusing to start a PTY session.";

  enum class Route { kPty, kAppServer };

  // `pty` is the terminal factory built over `launcher`; `version` answers
  // the installed Codex version at every app-server start; `refresh` asks
  // for the capabilities to be advertised again; `probe_requests` answers
  // the model probe's children.
  CodexHostedAgentRuntimeFactory(Shared<CodexLauncher> launcher, Shared<PtyHostedAgentRuntimeFactory> pty,
                                 const DaemonConfig& config, const Clock& clock,
                                 Shared<ICodexAppServerRuntimes> app_server, Shared<const ICodexVersionSource> version,
                                 ICapabilityRefreshRequest& refresh, Shared<ICodexServerRequestHandler> probe_requests,
                                 PtyLaunchParts parts, Logger logger);

  std::string Vendor() const override { return "codex"; }
  bool IsAvailable() const override { return pty_->IsAvailable(); }
  std::string CliPath() const override { return pty_->CliPath(); }
  bool SupportsUnattended() const override { return pty_->SupportsUnattended(); }
  UnattendedSupport DescribeUnattendedSupport() const override { return pty_->DescribeUnattendedSupport(); }
  bool SupportsPrReview() const override { return pty_->SupportsPrReview(); }
  bool SupportsBorrowedReviewFlow() const override { return pty_->SupportsBorrowedReviewFlow(); }
  std::optional<std::string> BorrowedReviewContainment() const override { return pty_->BorrowedReviewContainment(); }
  bool BorrowedReviewRequiresIndependentSnapshot() const override {
    return pty_->BorrowedReviewRequiresIndependentSnapshot();
  }
  bool ReviewFlowRedirectsHome() const override { return pty_->ReviewFlowRedirectsHome(); }
  std::shared_ptr<const IReviewerModelResolver> ReviewerModelResolver() const override {
    return pty_->ReviewerModelResolver();
  }
  bool SupportsModelSelection() const override { return pty_->SupportsModelSelection(); }
  bool SupportsRestartResume() const override { return true; }
  bool ResumesIdleWithoutPrompt(std::string_view transport) const override;
  // The catalog of the daemon's Codex home, or of one account's, asked of a
  // short-lived `codex app-server` in a directory of its own.
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override;
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(std::string account_directory,
                                                                       CancelToken cancel) override;
  std::vector<std::string> CatalogFingerprintPaths() const override;
  std::vector<std::string> CatalogFingerprintPathsFor(const std::string& account_directory) const override;
  // Only Codex's models_cache.json is checked: it must name the probed
  // version.
  bool CatalogWrittenByProbedCli(const std::string& path, const std::string& content) const override;
  // The advertised Codex version, else the committed resolution's probed
  // one.
  std::optional<std::string> ProbedCliVersion() const;
  AttachmentPlacement AttachmentPlacementFor(LaunchKind kind) const override;

  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                              CancelToken cancel) override;

  // The transport a launch asks for: its requested transport when that is
  // exactly "app-server" or "pty", else its expected one when that is; else
  // none.
  static std::optional<std::string> AskedTransport(const RuntimeStartContext& context);
  // The route before the floor check: an asked transport decides; else a
  // plain reviewer runs on pty and every other launch follows the
  // acknowledged resolution.
  static Route RouteOf(const RuntimeStartContext& context, const CodexTransportResolution& acknowledged);
  // "codex: this launch must run on app-server, which needs Codex 0.146.0 or
  // later; the installed Codex is <version>."
  static std::string BelowFloorRefusal(const std::optional<std::string>& version);
  // The launch's own variables of an app-server child, in the order they
  // are written (later ones replace earlier ones).
  static EnvironmentMap LaunchEnvironment(const RuntimeStartContext& context,
                                          const std::optional<std::string>& approvals_reviewer);
  // The child's environment: `inherited` without the four markers a hosted
  // child must not inherit, the harness sessions and `removals`, with
  // `variables` set last.
  static EnvironmentMap ApplyChildEnv(EnvironmentMap inherited, const EnvironmentMap& variables,
                                      const std::vector<std::string>& removals);

 private:
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAppServerAsync(const RuntimeStartContext& context,
                                                                         CancelToken cancel);
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeInAsync(std::string directory, EnvironmentMap variables,
                                                                   CancelToken cancel);

  Shared<CodexLauncher> launcher_;
  Shared<PtyHostedAgentRuntimeFactory> pty_;
  const DaemonConfig& config_;
  const Clock& clock_;
  Shared<ICodexAppServerRuntimes> app_server_;
  Shared<const ICodexVersionSource> version_;
  ICapabilityRefreshRequest& refresh_;
  Shared<ICodexServerRequestHandler> probe_requests_;
  PtyLaunchParts parts_;
  Logger logger_;
};

}  // namespace drav
