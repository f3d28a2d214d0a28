#pragma once

// The runtime factory of the vendor "antigravity": refuses what it cannot
// host (pull-request reviews, a workspace it does not own, an `agy` the
// version gate refuses), creates the launch's isolated home, builds the
// hosted runtime, queues the first turn and waits until `agy` reported a
// conversation id within the launch deadline. A failed start disposes the
// runtime (which removes the home once its children are gone) and says why
// in one of four texts. Loop-only; starts may overlap.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/headless/cli_model_list.h"
#include "daemon/headless/cli_model_list_probe.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/antigravity/agy_turn_process.h"

namespace drav {

class IAcpActivitySource;
class IAcpProgramLookup;

// Starts one turn's child.
class IAgyTurnStarter {
 public:
  virtual ~IAgyTurnStarter() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<IAgyTurnProcess>>> StartAsync(AgyTurnSpawn spawn,
                                                                                      CancelToken cancel) = 0;
};

// Starts an AgyTurnProcess.
class AgyTurnProcessStarter final : public IAgyTurnStarter {
 public:
  AgyTurnProcessStarter(boost::asio::any_io_executor executor, const Clock& clock)
      : executor_(std::move(executor)), clock_(clock) {}
  boost::asio::awaitable<Result<std::shared_ptr<IAgyTurnProcess>>> StartAsync(AgyTurnSpawn spawn,
                                                                              CancelToken cancel) override;

 private:
  boost::asio::any_io_executor executor_;
  const Clock& clock_;
};

struct AntigravityFactoryServices {
  boost::asio::any_io_executor executor;
  const Clock& clock;
  // Resolves the configured program and reads its version.
  Shared<const IAcpProgramLookup> programs;
  Shared<const IAcpActivitySource> activity;
  Shared<IAgyTurnStarter> turns;
  Shared<const ICliModelList> model_list;
  Shared<CliModelListProbe> model_probe;
  // Told "antigravity" when a stuck listing ended; outlives the factory.
  IModelProbeFollowUp& follow_up;
};

class AntigravityHostedAgentRuntimeFactory final : public IHostedAgentRuntimeFactory {
 public:
  static constexpr LogMessage kLogLaunching{749930620, LogLevel::kInformation, "",
                                            "Antigravity launch: agentId={AgentId} cwd={Cwd} reviewFlow={ReviewFlow}"};

  AntigravityHostedAgentRuntimeFactory(const DaemonConfig& config, AntigravityFactoryServices services, Logger logger);

  std::string Vendor() const override { return "antigravity"; }
  std::string CliPath() const override { return config_.programs.antigravity_path; }
  bool IsAvailable() const override;
  bool SupportsUnattended() const override { return DescribeUnattendedSupport().supported; }
  // May block (the version probe).
  UnattendedSupport DescribeUnattendedSupport() const override;
  bool SupportsRestartResume() const override { return true; }
  bool ReviewFlowRedirectsHome() const override { return true; }
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override;
  std::vector<std::string> CatalogFingerprintPaths() const override { return services_.model_list->FingerprintPaths(); }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context,
                                                                CancelToken cancel) override;

  struct Refusal {
    std::optional<std::string> text;
    bool probe_failed = false;
  };
  // The version gate (for interactive launches too; consent counts only
  // for a reviewer). May block.
  Refusal LaunchRefusal(bool is_review_flow) const;
  // The review-flow reviewer's servers: the result channel and the allowed
  // read-only servers.
  static Result<std::vector<AcpMcpServerSpec>> BuildReviewFlowMcp(const RuntimeStartContext& context);
  // The error of a start that failed after the runtime existed.
  static Error DescribeLaunchFailure(const Error& inner, const std::optional<std::string>& first_turn_head,
                                     bool deadline_passed);
  static bool LooksLikeUnknownInputFormat(std::string_view text);
  static bool LooksLikeAuthFailure(std::string_view text);
  std::chrono::seconds LaunchDeadline() const;
  std::chrono::seconds TurnDeadline() const;

 private:
  std::string StateDirectory() const;
  std::string Epoch() const;

  const DaemonConfig& config_;
  AntigravityFactoryServices services_;
  Logger logger_;
};

}  // namespace drav
