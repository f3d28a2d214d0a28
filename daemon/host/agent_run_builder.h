#pragma once

// What runs a launched agent once the orchestrator exists: its
// registration over the hub, the agents' output pump, the finding of each
// launch's session; the launch pipeline over them and the orchestrator's
// parts, the resume in place and the dispatch of the server's launches
// over the pipeline; and the orchestrator's subscriptions to the hub's
// commands, the steering input and the permission hooks.

#include <memory>

#include "core/base/shared.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/orchestrator_builder.h"

namespace drav {

class AcpTranscriptBinder;
class AgentOutputPump;
class AgentRegistration;
class AgentRegistrationHubAdapter;
class HubRunStartedQueue;
class IHostedService;
class IPermissionHooks;
class ILaunchFailureReports;
class InPlaceLaunch;
class ISessionIdDetection;
class ISignedInUser;
class LaunchDispatch;
class LaunchPipeline;
class StoredRunRepositories;

struct AgentRuns {
  Shared<AgentRegistrationHubAdapter> registration_hub;
  std::shared_ptr<HubRunStartedQueue> run_started_queue;
  std::shared_ptr<StoredRunRepositories> run_repositories;
  std::shared_ptr<AgentRegistration> agent_registration;
  // A launch stuck on a start-up dialog is reported failed through them.
  Shared<ILaunchFailureReports> launch_failure_reports;
  std::shared_ptr<AgentOutputPump> output_pump;
  // Server launches and local spawns find their sessions alike.
  Shared<ISessionIdDetection> session_detection;
  // Binds a launched ACP agent's transcript on the server.
  std::shared_ptr<AcpTranscriptBinder> acp_transcripts;
  std::shared_ptr<LaunchPipeline> launch_pipeline;
  // A session resumed in place, through the pipeline.
  std::shared_ptr<InPlaceLaunch> in_place;
  // The signed-in user a launch's owner claim is checked against.
  Shared<ISignedInUser> signed_in_user;
  // The server's launches, from the hub to the pipeline.
  std::shared_ptr<LaunchDispatch> launch_dispatch;
  // The permission bridge's hooks reach the orchestrator; the bridge is
  // started with them, as the host's first service.
  Shared<IPermissionHooks> permission_hooks;
  Shared<IHostedService> bridge_service;
  DRAV_MADE_PARTS(registration_hub, run_started_queue, run_repositories, agent_registration, launch_failure_reports,
                  output_pump, session_detection, acp_transcripts, launch_pipeline, in_place, signed_in_user,
                  launch_dispatch, permission_hooks, bridge_service)
};

AgentRuns BuildAgentRuns(const OrchestrationInputs& in, const Orchestration& made);

}  // namespace drav
