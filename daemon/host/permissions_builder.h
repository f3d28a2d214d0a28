#pragma once

// Permissions and policy: the owner's launch-consent policy with its
// prompts, gate and decision log; the relayed permission prompts and their
// decision log; the policy snapshots and the server's judge with the vendor
// seams that consult it; and the loopback bridge the hosted agents' hooks
// call, started first and disposed of last.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "core/policy/hosted_policy_seam.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/permission_ipc.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/permission_bridge_wiring.h"
#include "daemon/permissions/hook_policy_seams.h"
#include "daemon/permissions/launch_consent_gate.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/permissions/permission_decision_log.h"
#include "daemon/permissions/permission_prompt_broker.h"

namespace drav {

class IClaudeJudgeDeclarations;
class ILineRedactor;
class LocalPermissionBridge;

// Made only by BuildPermissionsAndPolicy: the broker, the decision log, the
// policy snapshots, the judge with its decision events and redactor, and the
// bridge that the hosted agents' permission surfaces, approval policy and
// local spawns require cannot be left out.
struct PermissionsAndPolicy {
  // The owner's launch-consent policy (consent.json), its decision log
  // ("consent-decisions.jsonl", 1 MiB), its prompts to the approval
  // interfaces, the gate every server-driven launch passes and the control
  // socket's consent requests.
  std::shared_ptr<LaunchConsentStore> consent_store;
  std::shared_ptr<LaunchConsentDecisionLog> consent_log;
  std::shared_ptr<LaunchConsentBroker> consent_broker;
  std::shared_ptr<LaunchConsentGate> consent_gate;
  std::shared_ptr<LaunchConsentIpc> consent_ipc;
  // The one broker also serves the ACP permission surfaces and the
  // orchestrator; its decision log is "permission-decisions.jsonl".
  Shared<PermissionPromptBroker> permission_prompts;
  std::shared_ptr<PermissionIpc> permission_ipc;
  Shared<PermissionDecisionLog> permission_log;
  Shared<PolicySnapshotProvider> policy_snapshots;
  // The server's policy judge (the hook lane's client), for the seams.
  Shared<IPolicyJudgeGateway> policy_judge;
  Shared<IPermissionRequestServer> permission_server;
  Shared<IPolicyDecisionEvents> policy_decision_events;
  Shared<IClaudeJudgeDeclarations> claude_judge_declarations;
  Shared<ILineRedactor> policy_redactor;
  Shared<IHostedPolicySeam> claude_policy_seam;
  Shared<IHostedPolicySeam> codex_policy_seam;
  // Which of the seams judges each hook vendor's calls, for the bridge.
  Shared<IHookPolicySeams> hook_policy_seams;
  // Started as a service of the agent runs, with the orchestrator's hooks.
  Shared<LocalPermissionBridge> permission_bridge;
  DRAV_MADE_PARTS(consent_store, consent_log, consent_broker, consent_gate, consent_ipc, permission_prompts,
                  permission_ipc, permission_log, policy_snapshots, policy_judge, permission_server,
                  policy_decision_events, claude_judge_declarations, policy_redactor, claude_policy_seam,
                  codex_policy_seam, hook_policy_seams, permission_bridge)
};

PermissionsAndPolicy BuildPermissionsAndPolicy(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                               const HubLink& hub);

}  // namespace drav
