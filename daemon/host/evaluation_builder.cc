/*
 * Builds the objects that evaluations run on, from the judge's process runner up to the runner
 * that takes the requests, and returns them together in one struct. The parts are created in
 * dependency order, since each constructor is handed the objects made before it. Most are passed
 * on as dereferenced pointers, which carry no ownership, so the returned struct is what holds them
 * for the runner. A small hosted service ties the context cache's disposal to the host's stop.
 */
#include "daemon/host/evaluation_builder.h"

#include <filesystem>
#include <utility>

#include "core/async/clock.h"
#include "core/base/environment_lookup.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/logging/log.h"
#include "core/repo/repo_instructions_reader.h"
#include "daemon/eval/eval_context_cache.h"
#include "daemon/eval/eval_runner.h"
#include "daemon/host/hub_eval_progress.h"
#include "daemon/host/service_host.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/orchestrator/title_hooks.h"
#include "eval/eval_service.h"
#include "eval/evidence_eval_route.h"
#include "eval/judge_tools_command.h"
#include "eval/repo_eval_context_source.h"

namespace drav {
namespace {

// Starting does nothing, because the cache is already usable once constructed; stopping waits
// until its disposal has finished. The shared pointer keeps the cache alive until then, whatever
// other owners do.
class EvalContextCacheService final : public IHostedService {
 public:
  explicit EvalContextCacheService(std::shared_ptr<EvalContextCache> cache) : cache_(std::move(cache)) {}
  std::string_view Name() const override { return "EvalContextCache"; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override { co_return; }
  boost::asio::awaitable<void> StopAsync() override { co_await cache_->DisposeAsync(); }

 private:
  std::shared_ptr<EvalContextCache> cache_;
};

}  // namespace

// The pointers dereferenced here, among them the process and git runners, the harnesses, the
// admission fence and the policy redactor, must already be set, so the worktree, hub, permission
// and orchestration parts have to be built first.
EvaluationRuns BuildEvaluationRuns(const OrchestrationInputs& in, const Orchestration& orchestration) {
  const DaemonConfig& config = in.config;
  const WorktreesAndResume& w = in.worktrees;
  auto judge = std::make_shared<ClaudeCliRunner>(*w.process_runner, *in.harnesses, in.headless_runs, SystemClock());
  auto environment = std::make_shared<ProcessEnvironmentLookup>();
  // The judges' session tools come from the command-line tool, never from
  // this daemon.
  auto tools_command = std::make_shared<JudgeToolsCommand>(config.paths.process_path, **config.paths.binaries);
  // Both evaluation routes share one judge, one environment lookup and one tools command.
  auto legacy = std::make_shared<EvalService>(*judge, *environment, *tools_command);
  auto evidence = std::make_shared<EvidenceEvalRoute>(*judge, *environment, *tools_command);
  auto instructions = std::make_shared<RepoInstructionsReader>(*w.git_runner);
  auto repo_context = std::make_shared<RepoEvalContextSource>(*w.repo_matcher, *instructions, SystemClock());
  auto cache = std::make_shared<EvalContextCache>(in.executor, SystemClock(),
                                                  LoggerFactory::Instance().CreateLogger("drav.Eval.ContextCache"));
  // Read once, here: the runner's settings get a copy of this profile, or a default-constructed
  // one when none is in effect.
  const std::optional<Profile> profile = config.start.profiles->Effective();
  // Run directories go below the state directory of the configured hub name: a state directory of
  // /s/hub gives /s/hub/eval-runs.
  Shared<IEvaluationRequests> runner = MakeShared<EvalRunner>(
      in.executor,
      EvalRunnerParts{.hub = MakeShared<HubEvalProgress>(in.hub.connection, TitleHooks(*config.paths.config_root)),
                      .cache = *cache,
                      .harnesses = *in.harnesses,
                      .http = *in.hub.services->Get<IBrindavalHttpClient>(),
                      .admission = *orchestration.admission_fence,
                      .legacy = *legacy,
                      .evidence = *evidence,
                      .repo_context = *repo_context,
                      .clock = SystemClock(),
                      .redactor = *in.permissions.policy_redactor},
      EvalRunnerSettings{
          .server_url = config.hub.server_url,
          .profile = profile.value_or(Profile{}),
          .run_root =
              (std::filesystem::path(config.paths.store->StateDirectory(config.hub.name)) / "eval-runs").string()},
      in.stopping, LoggerFactory::Instance().CreateLogger("drav.Eval.Runner"));
  // Has to come before the moves below: it copies the shared pointer, which std::move(cache) then
  // leaves empty.
  Shared<IHostedService> cache_service = MakeShared<EvalContextCacheService>(cache);
  // Moving the pointers transfers ownership only; the objects stay at their addresses, so
  // references already given to the runner and the routes remain valid.
  return EvaluationRuns{.judge = std::move(judge),
                        .environment = std::move(environment),
                        .tools_command = std::move(tools_command),
                        .legacy = std::move(legacy),
                        .evidence = std::move(evidence),
                        .instructions = std::move(instructions),
                        .repo_context = std::move(repo_context),
                        .cache = std::move(cache),
                        .runner = std::move(runner),
                        .cache_service = std::move(cache_service)};
}

}  // namespace drav
