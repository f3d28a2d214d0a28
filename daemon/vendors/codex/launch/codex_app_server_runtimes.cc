/*
 * Builds and starts the runtime of one app-server launch from a finished CodexAppServerStart.
 * LaunchOf and ProgramOf are plain mappings of that record, one to the thread's settings and one
 * to the child's command line. StartAsync joins both with the shared services, adds the policy
 * seam where it applies, and awaits the runtime's own start. Per-launch state lives in the
 * coroutine's frame and the objects it makes, while services_ is shared between launches.
 */
#include "daemon/vendors/codex/launch/codex_app_server_runtimes.h"

#include <optional>
#include <utility>

#include "core/base/shared.h"
#include "core/policy/policy_snapshot.h"
#include "daemon/vendors/codex/codex_app_server_runtime.h"
#include "daemon/vendors/codex/codex_hosted_policy_seam.h"

namespace drav {

namespace asio = boost::asio;

// The working directory fills two settings: for "/w" the thread gets cwd "/w" and "/w" as its one
// writable root.
CodexAppServerLaunch CodexAppServerRuntimes::LaunchOf(const CodexAppServerStart& start) {
  const RuntimeStartContext& context = start.context;
  return CodexAppServerLaunch{.cwd = start.working_directory,
                              .model = context.model,
                              .effort = context.effort,
                              .initial_prompt = context.prompt,
                              .sandbox = start.posture.sandbox,
                              .approval = start.posture.approval,
                              .writable_roots = {start.working_directory},
                              .client_version = start.client_version,
                              .approvals_reviewer = start.approvals_reviewer,
                              .resume_session_id = context.resume_session_id};
}

CodexAppServerProgram CodexAppServerRuntimes::ProgramOf(const CodexAppServerStart& start) {
  CodexAppServerProgram program{.path = start.program, .args = {"app-server"},
                                .working_directory = start.working_directory};
  // The launch's arguments follow the subcommand, so {"-c", "a=b"} gives `app-server -c a=b`.
  program.args.insert(program.args.end(), start.arguments.begin(), start.arguments.end());
  // The map is flattened to NAME=value strings: A mapped to 1 becomes "A=1".
  for (const auto& [name, value] : start.environment) program.environment.push_back(name + "=" + value);
  return program;
}

asio::awaitable<Result<HostedRuntimeStart>> CodexAppServerRuntimes::StartAsync(CodexAppServerStart start,
                                                                               CancelToken cancel) {
  // A reference into the by-value `start`, which the coroutine's frame keeps, so it stays valid
  // across the awaits below.
  const RuntimeStartContext& context = start.context;
  CodexAppServerLaunch launch = LaunchOf(start);
  // The policy is consulted only where the child may ask at all.
  std::optional<Shared<ICodexHostedPolicySeam>> seam;
  if (context.policy_snapshot && !context.policy_snapshot->IsEmpty() &&
      services_.relay->Relays() && launch.approval != "never") {
    // The seam reads launch.cwd, so it has to be built before `launch` is moved into the runtime.
    // Without an agent id it gets an empty string.
    seam = MakeShared<CodexHostedPolicySeam>(
        context.policy_snapshot, *services_.judge, *services_.decisions, *services_.redactor, context.persistence_probe,
        context.agent_id.value_or(""), launch.cwd, services_.clock, Logger("drav.Vendors.Codex.CodexHostedPolicySeam"));
  }
  auto children =
      MakeShared<CodexAppServerProgramChildren>(services_.executor, ProgramOf(start), services_.clock,
                                                Logger("drav.Vendors.Codex.AppServerChild"), services_.debug_frames);
  CodexAppServerRuntimeOptions options{.agent_id = context.agent_id,
                                       .logger = Logger("drav.Vendors.Codex.CodexAppServerRuntime"),
                                       .approval_timeout = start.approval_timeout,
                                       .launch_deadline = start.launch_deadline,
                                       .journal = context.journal,
                                       .own_cli = services_.own_cli,
                                       .debug_frames = services_.debug_frames};
  auto runtime = MakeShared<CodexAppServerRuntime>(
      services_.executor, std::move(launch),
      CodexAppServerRuntimeParts{.children = children,
                                 .activity = services_.activity->ActivityFor(context),
                                 .relay = services_.relay,
                                 .seam = std::move(seam)},
      services_.clock, std::move(options));
  Result<void> started = co_await runtime->StartAsync(std::move(cancel));
  if (!started) {
    // The error is read from `started`, not from the runtime, so it is still there to return after
    // the disposal.
    co_await runtime->DisposeAsync();
    co_return started.error();
  }
  co_return HostedRuntimeStart{.roles = runtime};
}

}  // namespace drav
