#include "daemon/host/permissions_builder.h"

#include "core/http/brindaval_http_services.h"
#include "core/policy/claude_hosted_policy_seam.h"
#include "core/policy/codex_pty_policy_seam.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "recording/redaction/secret_line_redactor.h"
#include "transcripts/claude/claude_judge_declarations.h"

namespace drav {

PermissionsAndPolicy BuildPermissionsAndPolicy(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                               const HubLink& hub) {
  const std::string state = config.paths.store->StateDirectory(config.hub.name);
  // The broker and the decision log first: the aggregate below cannot be
  // made without them.
  Shared<PermissionPromptBroker> prompts = MakeShared<PermissionPromptBroker>(executor);
  Shared<PermissionDecisionLog> decisions = MakeShared<PermissionDecisionLog>(
      state, LoggerFactory::Instance().CreateLogger("drav.Permissions.PermissionDecisionLog"));
  PermissionsAndPolicy p{.permission_prompts = prompts, .permission_log = decisions};
  p.consent_store = std::make_shared<LaunchConsentStore>(
      state, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentStore"));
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
  p.policy_snapshots = std::make_shared<PolicySnapshotProvider>(*config.paths.config_root);
  p.policy_judge = PolicyJudgeGateway::ForHook(
      hub.services->Get<IBrindavalHttpClient>(),
      config.hub.server_url.empty() ? std::nullopt : std::optional<std::string>(config.hub.server_url),
      SystemClock());
  p.permission_hooks = std::make_shared<OrchestratorPermissionHooks>();
  p.permission_server = std::make_shared<HubPermissionRequestServer>(hub.connection);
  p.policy_decision_events = std::make_shared<HubPolicyDecisionEvents>(hub.connection);
  // Claude Code's judge hears the session's typed turns and earlier
  // refusals, read from its transcripts (state under the configuration root).
  p.claude_judge_declarations = std::make_shared<ClaudeTranscriptJudgeDeclarations>(*config.paths.config_root);
  p.policy_redactor = std::make_shared<SecretLineRedactor>();
  p.codex_policy_seam = std::make_shared<CodexPtyPolicySeam>(
      *p.policy_judge, *p.policy_redactor, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Permissions.CodexPtyPolicySeam"));
  p.claude_policy_seam = std::make_shared<ClaudeHostedPolicySeam>(
      *p.policy_judge, *p.claude_judge_declarations, *p.policy_redactor, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Permissions.ClaudeHostedPolicySeam"));
  p.permission_bridge = std::make_shared<LocalPermissionBridge>(
      executor, LoggerFactory::Instance().CreateLogger("drav.Permissions.LocalPermissionBridge"),
      std::make_shared<EphemeralLoopbackPortSource>(), SystemClock(),
      LocalPermissionBridge::Parts{.hooks = *p.permission_hooks,
                                   .broker = *p.permission_prompts,
                                   .decisions = *p.permission_log,
                                   .server = *p.permission_server,
                                   .claude_seam = *p.claude_policy_seam,
                                   .codex_seam = *p.codex_policy_seam,
                                   .events = *p.policy_decision_events});
  p.bridge_service = std::make_shared<PermissionBridgeService>(p.permission_bridge);
  return p;
}

}  // namespace drav
