#pragma once

// The runtime factory of the vendor "pi": runs `pi --mode rpc` in the
// daemon-owned worktree and wraps the child in a PiRpcHostedAgentRuntime,
// whose envelopes are the launch's transcript. It serves interactive agents
// and unattended review-flow reviewers; a reviewer runs with one extension
// that registers its whole read-only tool surface from a launch directory
// made for it (removed when its runtime is disposed), is checked for exactly
// that surface before its first prompt, and has a ceiling on each round.
// It refuses pull-request reviews and any workspace it cannot contain. The
// child's captured stderr goes only to the daemon's log; an error that
// reaches the server carries a pointer to it. Loop-only; starts keep no
// shared state and may overlap.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/shared.h"
#include "core/harness/pi/pi_paths.h"
#include "core/logging/log.h"
#include "core/process/process_spawn.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/pi/pi_reviewer_launch.h"

namespace drav {

class IAcpActivitySource;
class IAcpInteractionRoute;
class IAcpProgramLookup;

struct PiRuntimeServices {
  boost::asio::any_io_executor executor;
  const Clock& clock;
  // Finds the configured Pi program.
  Shared<const IAcpProgramLookup> programs;
  // Pi's dialogs go to a person through the server.
  Shared<IAcpInteractionRoute> dialogs;
  Shared<const IAcpActivitySource> activity;
};

// A reviewer the runtime reaped while it started: the error's message is the
// reap's reason.
struct PiReviewerReapedException {
  static constexpr std::string_view kCode = "pi_reviewer_reaped";
  static Error Make(std::string reason) { return Error::Make(kCode, std::move(reason)); }
};

// What BuildPsi adds for a reviewer.
struct PiReviewerLaunchArgs {
  const PiReviewerLaunchPaths& paths;
  const std::vector<PiReviewerTool>& surface;
};

class PiRpcHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  static constexpr LogMessage kLogLaunching{355493801, LogLevel::kInformation, "LogLaunching",
                                            "Pi launch: agentId={AgentId} cwd={Cwd}"};
  static constexpr LogMessage kLogPiLaunchStderr{
      1188631201, LogLevel::kWarning, "LogPiLaunchStderr",
      "Pi launch failed; captured stderr follows (not sent to server): {Diagnostics}"};

  // `pi_paths` is the Pi harness's, or none.
  PiRpcHostedAgentRuntimeFactory(const DaemonConfig& config, PiRuntimeServices services,
                                 std::optional<PiPaths> pi_paths, Logger logger);

  std::string Vendor() const override { return "pi"; }
  std::string CliPath() const override { return config_.programs.pi_path; }
  bool IsAvailable() const override;
  // The reviewer version gate, asked anew on every read. May block (the
  // version probe).
  bool SupportsUnattended() const override { return DescribeUnattendedSupport().supported; }
  UnattendedSupport DescribeUnattendedSupport() const override;
  bool SupportsBorrowedReviewFlow() const override { return SupportsUnattended(); }
  std::optional<std::string> BorrowedReviewContainment() const override;
  bool BorrowedReviewRequiresIndependentSnapshot() const override { return true; }
  bool SupportsModelSelection() const override { return true; }
  bool SupportsRestartResume() const override { return true; }
  std::vector<std::string> CatalogFingerprintPaths() const override;
  // One probe at a time: every run empties the shared probe directory, so a
  // second caller waits for the run in flight and takes its answer.
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                                CancelToken cancel) override;

  // The context's model unless it is empty or "default" (any case), else the
  // configured Pi model.
  static std::optional<std::string> ResolveModel(const DaemonConfig& config, const RuntimeStartContext& context);
  struct ReviewerGate {
    // The refusal text, or none when the gate allows.
    std::optional<std::string> refusal;
    bool probe_failed = false;
  };
  // The reviewer version gate of the configured Pi. May block.
  ReviewerGate ReviewerRefusal() const;
  // `reviewer` is none for an interactive launch.
  static SpawnRequest BuildPsi(const DaemonConfig& config, const RuntimeStartContext& context,
                               const std::optional<PiReviewerLaunchArgs>& reviewer);
  // Checks a reviewer's launch, gives `context` a fresh launch identity with
  // the result channel's plain name, and answers its review-flow servers.
  static Result<std::vector<AcpMcpServerSpec>> ValidateReviewerContext(RuntimeStartContext& context);
  // The caught error with a pointer to the daemon log when the child wrote
  // to stderr (which is logged here, never put in the error); else none.
  std::optional<Error> DescribeLaunchFailure(const Error& error, const std::optional<std::string>& stderr_text) const;

 private:
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartInteractiveAsync(const RuntimeStartContext& context,
                                                                           CancelToken cancel);
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartReviewerAsync(RuntimeStartContext context,
                                                                        CancelToken cancel);
  std::string StateDirectory() const;

  const DaemonConfig& config_;
  PiRuntimeServices services_;
  std::optional<PiPaths> pi_paths_;
  Logger logger_;
  // The model probe in flight.
  std::optional<Completion<std::optional<ModelCatalog>>> probing_;
};

}  // namespace drav
