#include "daemon/host/headless_builder.h"

#include "core/fs/headless_run_root.h"
#include "core/logging/log.h"
#include "daemon/host/headless_prompt_answers.h"
#include "daemon/host/local_source_answers.h"
#include "daemon/hub/experimental_settings_watcher.h"
#include "daemon/hub/server_request_answerers.h"
#include "daemon/lifecycle/daemon_log_messages.h"

namespace drav {
namespace {

class ExperimentalSettingsService final : public BackgroundService {
 public:
  ExperimentalSettingsService(boost::asio::any_io_executor executor,
                              std::unique_ptr<ExperimentalSettingsWatcher> watcher)
      : BackgroundService(std::move(executor)), watcher_(std::move(watcher)) {}
  std::string_view Name() const override { return "ExperimentalSettingsWatcher"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await watcher_->RunAsync(stopping); }

 private:
  std::unique_ptr<ExperimentalSettingsWatcher> watcher_;
};

}  // namespace

std::shared_ptr<const HeadlessRunRoot> BuildHeadlessRunRoot(const DaemonConfig& config) {
  auto root = std::make_shared<const HeadlessRunRoot>(config.paths.store->StateDirectory(config.hub.name),
                                                      config.hub.daemon_epoch.value_or("unpinned"));
  if (std::optional<std::string> reason = root->SweepStale()) {
    LoggerFactory::Instance().CreateLogger(kDaemonLogCategory).Log(kLogHeadlessSweepSkipped, *reason);
  }
  return root;
}

Shared<HeadlessPromptAnswers> BuildHeadlessPrompts(const DaemonConfig& config, const HarnessRegistry& harnesses,
                                                   IProcessRunner& processes, const HeadlessRunRoot& headless_runs,
                                                   CancelToken stopping) {
  // Claude Code, Codex, Pi and OpenCode are advertised for headless prompts while their
  // programs are here.
  return MakeShared<HeadlessPromptAnswers>(processes, harnesses, config, headless_runs, std::move(stopping));
}

HeadlessAndCatalogs BuildHeadlessAndCatalogs(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                             std::shared_ptr<const HeadlessRunRoot> headless_runs,
                                             Shared<HeadlessPromptAnswers> headless_prompts, CancelToken stopping,
                                             const HubLink& hub, const WorktreesAndResume& worktrees,
                                             const RuntimesAndVendors& runtimes,
                                             const IAccountsSnapshotSource& accounts,
                                             Shared<IEvaluationRequests> evaluations) {
  ServerRequestAnswerers answerers{
      .evaluations = std::move(evaluations),
      .headless_prompts = headless_prompts,
      .local_sources = MakeShared<LocalSourceAnswers>(config, worktrees.repo_matcher, runtimes.factories, stopping)};
  // The refresh runs over every runtime factory, sending through the hub
  // connection.
  CapabilityRefreshBindingInputs inputs;
  inputs.factories = runtimes.factories;
  inputs.state_directory = config.paths.store->StateDirectory(config.hub.name);
  inputs.connection = hub.connection;
  inputs.shutdown = stopping;
  std::shared_ptr<CapabilityRefreshPass> capability_refresh =
      BindCapabilityRefresh(executor, config, std::move(inputs), *hub.status_notifier, accounts,
                            LoggerFactory::Instance().CreateLogger("drav.Orchestrator.Capabilities"));
  Shared<IHostedService> capability_refresh_service =
      MakeShared<CapabilityRefreshForwarding>(executor, hub.capability_requests, capability_refresh);
  Shared<IHostedService> experimental_settings_service = MakeShared<ExperimentalSettingsService>(
      executor, std::make_unique<ExperimentalSettingsWatcher>(
                    executor, config, hub.capability_requests, SystemClock(),
                    LoggerFactory::Instance().CreateLogger("drav.Hub.ExperimentalSettingsWatcher")));
  return HeadlessAndCatalogs{.headless_runs = std::move(headless_runs),
                             .headless_prompts = headless_prompts,
                             .capability_refresh = std::move(capability_refresh),
                             .experimental_settings_service = std::move(experimental_settings_service),
                             .capability_refresh_service = std::move(capability_refresh_service),
                             .request_answerers = std::move(answerers)};
}

}  // namespace drav
