#include "daemon/host/permissions_builder.h"

#include "core/fs/atomic_write.h"
#include "core/http/brindaval_http_services.h"
#include "core/policy/claude/claude_hosted_policy_seam.h"
#include "core/policy/codex/codex_pty_policy_seam.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/permissions/vendor_tables/hook_policy_seam_table.h"
#include "recording/redaction/secret_line_redactor.h"
#include "transcripts/claude/claude_transcript_judge_declarations.h"

namespace drav {

PermissionsAndPolicy BuildPermissionsAndPolicy(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                               const HubLink& hub) {
  const std::string state = config.paths.store->StateDirectory(config.hub.name);
  // The broker, the decision log, the policy snapshots, the judge with its
  // decision events and redactor, and the bridge first: the aggregate below
  // cannot be made without them.
  Shared<PermissionPromptBroker> prompts = MakeShared<PermissionPromptBroker>(executor);
  Shared<PermissionDecisionLog> decisions = MakeShared<PermissionDecisionLog>(
      state, LoggerFactory::Instance().CreateLogger("drav.Permissions.PermissionDecisionLog"));
  Shared<PolicySnapshotProvider> snapshots = MakeShared<PolicySnapshotProvider>(*config.paths.config_root);
  Shared<IPolicyJudgeGateway> judge = PolicyJudgeGateway::ForHook(
      hub.services->Get<IBrindavalHttpClient>(),
      config.hub.server_url.empty() ? std::nullopt : std::optional<std::string>(config.hub.server_url), SystemClock());
  Shared<HubPermissionRequestServer> server = MakeShared<HubPermissionRequestServer>(hub.connection);
  Shared<HubPolicyDecisionEvents> events = MakeShared<HubPolicyDecisionEvents>(hub.connection);
  // Claude Code's judge hears the session's typed turns and earlier
  // refusals, read from its transcripts (state under the configuration root).
  Shared<ClaudeTranscriptJudgeDeclarations> declarations =
      MakeShared<ClaudeTranscriptJudgeDeclarations>(*config.paths.config_root);
  Shared<SecretLineRedactor> redactor = MakeShared<SecretLineRedactor>();
  Shared<CodexPtyPolicySeam> codex_seam = MakeShared<CodexPtyPolicySeam>(
      *judge, *redactor, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Permissions.CodexPtyPolicySeam"));
  Shared<ClaudeHostedPolicySeam> claude_seam = MakeShared<ClaudeHostedPolicySeam>(
      *judge, *declarations, *redactor, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Permissions.ClaudeHostedPolicySeam"));
  Shared<HookPolicySeamTable> hook_seams =
      MakeShared<HookPolicySeamTable>(HookPolicySeamTable::Seams{.claude = *claude_seam, .codex = *codex_seam});
  Shared<LocalPermissionBridge> bridge = MakeShared<LocalPermissionBridge>(
      executor, LoggerFactory::Instance().CreateLogger("drav.Permissions.LocalPermissionBridge"),
      MakeShared<EphemeralLoopbackPortSource>(), SystemClock(),
      LocalPermissionBridge::Parts{
          .broker = *prompts, .decisions = *decisions, .server = *server, .seams = *hook_seams, .events = *events});
  PermissionsAndPolicy p{.permission_prompts = prompts,
                         .permission_log = decisions,
                         .policy_snapshots = snapshots,
                         .policy_judge = judge,
                         .permission_server = server,
                         .policy_decision_events = events,
                         .claude_judge_declarations = declarations,
                         .policy_redactor = redactor,
                         .claude_policy_seam = claude_seam,
                         .codex_policy_seam = codex_seam,
                         .hook_policy_seams = hook_seams,
                         .permission_bridge = bridge};
  p.consent_store = std::make_shared<LaunchConsentStore>(
      state, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentStore"), SystemAtomicWriteCalls());
  p.consent_log = std::make_shared<LaunchConsentDecisionLog>(
      state, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentDecisionLog"));
  p.consent_broker = std::make_shared<LaunchConsentBroker>(
      executor, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentBroker"));
  p.consent_gate =
      std::make_shared<LaunchConsentGate>(*p.consent_store, *p.consent_log, p.consent_broker.get(), SystemClock(),
                                          LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentGate"));
  p.consent_ipc =
      std::make_shared<LaunchConsentIpc>(*p.consent_broker, *p.consent_store, config.hub.name, config.hub.server_url,
                                         LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentIpc"));
  p.permission_ipc = std::make_shared<PermissionIpc>(
      *p.permission_prompts, LoggerFactory::Instance().CreateLogger("drav.Permissions.PermissionIpc"));
  return p;
}

}  // namespace drav
