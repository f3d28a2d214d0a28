#include "daemon/host/launch_model_reports.h"

#include <filesystem>
#include <utility>

#include "core/async/spawn.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/reports/agent_registration.h"

namespace drav {

namespace asio = boost::asio;

ServerLaunchModelReports::ServerLaunchModelReports(asio::any_io_executor executor, AgentRegistration& registration,
                                                   Shared<IModelReportSink> sink, std::string codex_home, Logger logger)
    : executor_(std::move(executor)),
      registration_(registration),
      sink_(std::move(sink)),
      codex_home_(std::move(codex_home)),
      logger_(std::move(logger)) {}

void ServerLaunchModelReports::ReportLaunchModel(const std::shared_ptr<AgentInstance>& agent,
                                                 const LaunchAgentCommand& command,
                                                 const IHostedAgentRuntimeFactory& factory) {
  if (command.explicit_reviewer_model) {
    auto report = [executor = executor_, sink = sink_, id = agent->id, vendor = agent->vendor,
                   launch = *command.explicit_reviewer_model, resolver = factory.ReviewerModelResolver(),
                   logger = logger_]() -> asio::awaitable<void> {
      ReportExplicitReviewerModel(executor, sink, id, vendor, launch, resolver, logger);
      co_return;
    };
    Spawn(executor_, "explicit reviewer model report " + agent->id,
          registration_.OnceRegisteredAsync(agent, std::move(report)));
    return;
  }
  if (!HostedVendorTraits::OfIgnoringCase(agent->vendor).configured_default_model) return;
  // Accounts have no Codex layout of their own yet: every agent reads the
  // configuration home's config.toml.
  std::optional<std::string> resolved =
      ResolvedModelOf(agent->vendor, command.model, (std::filesystem::path(codex_home_) / "config.toml").string());
  if (!resolved) return;
  auto report = [sink = sink_, id = agent->id, model = std::move(*resolved),
                 logger = logger_]() -> asio::awaitable<void> { co_await SendResolvedModel(sink, id, model, logger); };
  Spawn(executor_, "resolved model report " + agent->id, registration_.OnceRegisteredAsync(agent, std::move(report)));
}

}  // namespace drav
