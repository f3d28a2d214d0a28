#include "core/harness/claude/claude_command_probe.h"
#include "core/harness/hosted_agent.h"
#include "core/http/brindaval_http_services.h"
#include "daemon/host/acp_launch_wiring.h"
#include "daemon/host/attachment_fetching.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/host/orchestrator_builder.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/reviewer_certification_facts.h"
#include "daemon/orchestrator/flow_services.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"
#include "daemon/orchestrator/launch/resume_termination.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/handoff_session_followers.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

Shared<LaunchPipeline> BuildLaunchPipeline(const OrchestrationInputs& in, const Orchestration& made,
                                           IAcpTranscriptBinding& acp_transcripts, LaunchPipelineRuns runs) {
  const DaemonConfig& config = in.config;
  LaunchPipelineOptions options{.pid_records = PidRecordDaemon{.store = in.recovery.Records(),
                                                               .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                                               .daemon_epoch = config.hub.daemon_epoch.value_or(""),
                                                               .clock = SystemClock()}};
  options.factories = in.runtimes.factories;
  options.server_url = config.hub.server_url;
  options.brindaval_path = config.programs.brindaval_path;
  options.daemon_id = HostedAgent::DaemonId(config.hub.name);
  options.daemon_name = config.hub.name;
  options.daemons_directory = config.paths.store->Root();
  LaunchPipelineServices services{
      .hub = *made.orchestrator_hub,
      .repo_checks = LaunchRepoChecks{.allow_list = config,
                                      .borrow = *in.worktrees.borrow_authorizer,
                                      .capture_scope = *in.recording.capture_scope},
      .policy_snapshots = *in.permissions.policy_snapshots,
      .journals = MakeShared<LaunchJournals>(in.executor, SystemClock(), *in.recording.journal_locks,
                                             config.paths.store->StateDirectory(config.hub.name)),
      .reviewer_certification =
          MakeShared<DaemonReviewerCertificationFacts>(in.hub.connection, in.hub.capability_requests),
      .installed_versions = MakeShared<const InstalledVersions>(
          InstalledVersions::Make(InstalledVersionParts{.harnesses = in.harnesses, .config = config})),
      // Claude Code's slash commands, learned from the configured program
      // (the one the desktop app carries when Claude Code is not on PATH).
      .claude_command_probe = MakeShared<ClaudeCommandProbe>(
          *in.worktrees.process_runner, in.harnesses->LaunchCommand(HarnessId::kClaude, config.programs.claude_path),
          SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ClaudeCommandProbe")),
      .acp_transcripts = acp_transcripts,
      .bridge = *in.permissions.permission_bridge,
      .flow_submissions =
          MakeShared<ServerFlowSubmissions>(*in.hub.services->Get<IBrindavalHttpClient>(), config.hub.server_url),
      .attachments = *in.worktrees.attachment_fetcher,
      .termination = *in.worktrees.resume_termination,
      .accounts = *made.account_chooser,
      // Hosted Claude Code sessions are claimed for the recorder before the
      // program starts.
      .recorder = *in.recording.recording->ports,
      .reviewer_floors = *in.runtimes.reviewer_floors};
  // The run's epoch is the orchestrator's, which its records carry as well.
  return MakeShared<LaunchPipeline>(in.executor, std::move(options), std::move(services),
                                    LaunchPipelineParts{.resume_ledger = *in.agents.resume_entries,
                                                        .session_followers = *made.session_followers,
                                                        .notifier = *in.hub.status_notifier,
                                                        .clock = SystemClock(),
                                                        .epoch = made.orchestrator->Epoch()},
                                    std::move(runs), *in.worktrees.worktree_manager,
                                    LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LaunchPipeline"));
}

}  // namespace drav
