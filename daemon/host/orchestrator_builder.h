#pragma once

// The agent orchestrator: the one owner of hosted agents with what it
// reaches the server through, the admission fence and the consent gate;
// the hand-off and continuation takeovers, and the boot resume of the
// agents an earlier run left in the ledger. Its agent table is made first,
// so that the parts built before the orchestrator read the agents there.
// The launch pipeline and the resume in place are built after it, over its
// parts (agent_run_builder.h).

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/base/shared.h"
#include "core/harness/harness_registry.h"
#include "daemon/accounts/account_reading_sink.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/admission_fence.h"
#include "daemon/host/account_choice.h"
#include "daemon/host/hosted_agents_builder.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/permissions_builder.h"
#include "daemon/host/recording_builder.h"
#include "daemon/host/runtimes_builder.h"
#include "daemon/host/steering_builder.h"
#include "daemon/host/worktrees_builder.h"
#include "daemon/orchestrator/agent_process_recovery.h"

namespace drav {

class AgentOrchestrator;
class AgentResumeLedger;
class ResumeLedger;
class AgentTerminalFanouts;
class AgentTable;
class HeadlessRunRoot;
class BootResume;
class BootResumeService;
class HandoffSessionFollowers;
class InPlaceLaunch;
class InPlaceResumeProbe;
class LaunchConsentAdapter;
class IAcpTranscriptBinding;
class LaunchPipeline;
struct LaunchPipelineRuns;
class OrchestratorEndReasons;
class OrchestratorHubAdapter;
class OrchestratorSessions;
class OutputPumpMirrors;
class DisabledSessionTitles;
class OrchestratorTitleAgents;
class TitleResolveLoop;

// What the orchestrator's builders read of the subsystems built before it.
struct OrchestrationInputs {
  boost::asio::any_io_executor executor;
  const DaemonConfig& config;
  Shared<const HarnessRegistry> harnesses;
  // The host's stop.
  CancelToken stopping;
  const HubLink& hub;
  const PermissionsAndPolicy& permissions;
  const WorktreesAndResume& worktrees;
  const Steering& steering;
  const RuntimesAndVendors& runtimes;
  const RecordingAndSpools& recording;
  AgentProcessRecovery& recovery;
  // The agents' state, resume entries and readings, made before the hub
  // link.
  const HostedAgents& agents;
  // Where agents' usage-limit notices go.
  AccountReadingSink& reading_sink;
  // The private directories of the daemon's one-shot vendor runs.
  const HeadlessRunRoot& headless_runs;
};

// The session titles: their server port (the local rename's too) and their
// resolution over the agent table.
struct SessionTitleParts {
  Shared<DisabledSessionTitles> port;
  Shared<OrchestratorTitleAgents> agents;
  Shared<TitleResolveLoop> resolution;
  DRAV_MADE_PARTS(port, agents, resolution)
};

struct Orchestration {
  // The one fence of the daemon: every part that admits work shares it.
  Shared<AdmissionFence> admission_fence;
  // Whether the agents' teardown ends the agents (true) or keeps them for
  // the next daemon; the last stop request decides.
  std::shared_ptr<std::atomic<bool>> end_agents_on_shutdown;
  std::shared_ptr<OrchestratorEndReasons> end_reasons;
  Shared<OrchestratorHubAdapter> orchestrator_hub;
  SessionTitleParts titles;
  std::shared_ptr<LaunchConsentAdapter> orchestrator_consent;
  // The sessions the orchestrator hosts, for the takeovers and the resume
  // probe.
  std::shared_ptr<OrchestratorSessions> takeover_hosts;
  // Which account a launch, resume or local spawn runs on.
  Shared<RegistryAccountChooser> account_chooser;
  // Every agent's terminal fan-out, which the output pump fills; agents'
  // output and resizes reach the server through the mirrors over it.
  Shared<AgentTerminalFanouts> terminal_fanouts;
  Shared<OutputPumpMirrors> pump_mirrors;
  Shared<HandoffSessionFollowers> session_followers;
  // The command-line tool's question whether a session resumes in place.
  std::shared_ptr<InPlaceResumeProbe> resume_probe;
  std::shared_ptr<AgentOrchestrator> orchestrator;
  DRAV_MADE_PARTS(admission_fence, end_agents_on_shutdown, end_reasons, orchestrator_hub, titles, orchestrator_consent,
                  takeover_hosts, account_chooser, terminal_fanouts, pump_mirrors, session_followers, resume_probe,
                  orchestrator)
};

// The agents an earlier run left in the ledger, brought back at start
// through the orchestrator and its launch pipeline.
struct BootResumeRun {
  Shared<BootResume> boot_resume;
  // Runs the boot resume once the server is connected, and holds the host's
  // stop until that run ended.
  Shared<BootResumeService> boot_resume_service;
  DRAV_MADE_PARTS(boot_resume, boot_resume_service)
};

// The agent-process recovery start-up runs first; no agent of an earlier
// run is resumed through it (the reaper's resume plans are not built).
// The reaper learns from `resume_ledger` which agents are to be resumed.
std::unique_ptr<AgentProcessRecovery> BuildProcessRecovery(const DaemonConfig& config,
                                                           std::shared_ptr<ResumeLedger> resume_ledger);

// The orchestrator over the hosted agents' state and readings (shared with
// it: the state lives as long as the orchestrator).
Orchestration BuildOrchestration(const OrchestrationInputs& in);

// Over the pipeline every server launch, resume and hand-off runs through.
BootResumeRun BuildBootResumeRun(const OrchestrationInputs& in, const Orchestration& made, LaunchPipeline& pipeline);

// The pipeline every server launch, resume and hand-off runs through, over
// the orchestrator's parts and what runs a launched agent.
Shared<LaunchPipeline> BuildLaunchPipeline(const OrchestrationInputs& in, const Orchestration& made,
                                           IAcpTranscriptBinding& acp_transcripts, LaunchPipelineRuns runs);

}  // namespace drav
