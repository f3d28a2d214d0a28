#include "daemon/host/launch_model_reports.h"

#include <filesystem>
#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/reports/agent_registration.h"

namespace drav {

namespace asio = boost::asio;

ServerLaunchModelReports::ServerLaunchModelReports(asio::any_io_executor executor, AgentRegistration& registration,
                                                   std::shared_ptr<IModelReportSink> sink, std::string codex_home,
                                                   Logger logger)
    : executor_(std::move(executor)),
      registration_(registration),
      sink_(std::move(sink)),
      codex_home_(std::move(codex_home)),
      logger_(std::move(logger)) {}

void ServerLaunchModelReports::ReportLaunchModel(const std::shared_ptr<AgentInstance>& agent,
                                                 const LaunchAgentCommand& command,
                                                 const IHostedAgentRuntimeFactory& factory) {
  if (command.explicit_reviewer_model) {
    // No vendor builds the report yet without a resolver: the report is then
    // only logged as unreportable, and the server fails the attempt closed.
    auto report = [executor = executor_, sink = sink_, id = agent->id, vendor = agent->vendor,
                   launch = *command.explicit_reviewer_model, resolver = factory.ReviewerModelResolver(),
                   logger = logger_]() -> asio::awaitable<void> {
      ReportExplicitReviewerModel(executor, sink, id, vendor, launch, resolver, nullptr, logger);
      co_return;
    };
    Spawn(executor_, "explicit reviewer model report " + agent->id,
          registration_.OnceRegisteredAsync(agent, std::move(report)));
    return;
  }
  if (!EqualsIgnoreAsciiCase(agent->vendor, "codex")) return;
  ResolvedModelContext context;
  context.executor = executor_;
  context.sink = sink_;
  // Accounts have no Codex layout of their own yet: every agent reads the
  // configuration home's config.toml.
  context.codex_config_path = [home = codex_home_](const std::optional<std::string>&) {
    return (std::filesystem::path(home) / "config.toml").string();
  };
  context.once_registered = [this, agent](std::function<asio::awaitable<void>()> work) {
    Spawn(executor_, "resolved model report " + agent->id, registration_.OnceRegisteredAsync(agent, std::move(work)));
  };
  context.logger = logger_;
  ReportResolvedModel(context, ResolvedModelAgent{.id = agent->id}, agent->vendor,
                      command.model, false);
}

}  // namespace drav
