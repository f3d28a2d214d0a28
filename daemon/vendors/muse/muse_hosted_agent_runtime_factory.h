#pragma once

// The factory of the vendor "muse": refuses what Muse cannot contain, writes
// the hosted-session marker, starts `muse serve`, builds the runtime and
// waits for its session, enforces the host's sandbox answer for a reviewer,
// relays the session's start when Muse's own hooks are not installed, and
// delivers the first prompt. A failed launch leaves no process and no
// marker behind.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/harness/muse/muse_paths.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/muse/muse_hook_relay.h"
#include "daemon/vendors/muse/muse_launch_admission.h"

namespace drav {

class DaemonConfig;
class IAcpActivitySource;
class IAcpInteractionRoute;
class IAcpProgramLookup;
class IProcessRunner;
class MuseMspHostedAgentRuntime;
struct MuseLaunchPlan;

// The daemon's services a Muse launch uses; each is held for the factory's
// life. The runner is the composition's one process runner.
struct MuseFactoryServices {
  boost::asio::any_io_executor executor;
  Shared<IAcpInteractionRoute> route;
  Shared<const IAcpActivitySource> activity;
  Shared<const IAcpProgramLookup> programs;
  Shared<const IMuseSandboxProbe> sandbox;
  Shared<IProcessRunner> runner;
};

class MuseHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  static constexpr std::chrono::hours kMarkerMaxAge{24};
  static constexpr std::string_view kStderrNote = " (stderr captured in daemon log)";

  static constexpr LogMessage kLogLaunching{342709894, LogLevel::kInformation, "LogLaunching",
                                            "Muse launch: agentId={AgentId} cwd={Cwd} reviewer={Reviewer}"};
  static constexpr LogMessage kLogSandboxUnavailable{
      1969551322, LogLevel::kWarning, "LogSandboxUnavailable",
      "Muse: the host reports sandbox availability '{Availability}'; the interactive agent runs without it "
      "(agentId={AgentId})."};
  static constexpr LogMessage kLogLaunchStderr{
      1610476050, LogLevel::kWarning, "LogLaunchStderr",
      "Muse launch failed; captured stderr follows (not sent to server): {Diagnostics}"};

  // Sweeps the hosted-session markers older than 24 hours.
  MuseHostedAgentRuntimeFactory(const DaemonConfig& config, MusePaths paths, std::string home, const Clock& clock,
                                MuseFactoryServices services, Logger logger);

  std::string Vendor() const override { return "muse"; }
  bool IsAvailable() const override;
  std::string CliPath() const override;
  bool SupportsUnattended() const override { return DescribeUnattendedSupport().supported; }
  UnattendedSupport DescribeUnattendedSupport() const override;
  bool SupportsBorrowedReviewFlow() const override { return SupportsUnattended(); }
  std::optional<std::string> BorrowedReviewContainment() const override;
  bool BorrowedReviewRequiresIndependentSnapshot() const override { return true; }
  bool SupportsRestartResume() const override { return true; }
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override;
  std::vector<std::string> CatalogFingerprintPaths() const override;
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                                CancelToken cancel) override;

 private:
  boost::asio::awaitable<Result<void>> RunLaunchAsync(const RuntimeStartContext& context, const MuseLaunchPlan& plan,
                                                      bool relay_hooks, CancelToken cancel,
                                                      std::optional<Shared<MuseMspHostedAgentRuntime>>& runtime);
  MuseHookEvent HookEvent(const RuntimeStartContext& context, std::string payload, std::string session_id) const;

  const DaemonConfig& config_;
  const MusePaths paths_;
  const std::string home_;
  const Clock& clock_;
  const MuseFactoryServices services_;
  Logger logger_;
  MuseLaunchAdmission admission_;
  MuseHookRelay relay_;
};

}  // namespace drav
