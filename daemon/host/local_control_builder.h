#pragma once

// The control socket's agent requests (list, attach, send, stop, rename,
// the local spawn, ...), the local status over them and the hub link, and
// the admission fence's requests, busy while any agent remains.

#include <memory>

#include "core/base/shared.h"
#include "daemon/control/admission_fence_ipc.h"
#include "daemon/host/agent_run_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/orchestrator_builder.h"
#include "daemon/lifecycle/daemon_status_ipc.h"

namespace drav {

class LocalAgentControl;

struct LocalControl {
  std::shared_ptr<LocalAgentControl> local_control;
  Shared<IDaemonStatusSources> status_sources;
  std::shared_ptr<DaemonStatusIpc> status_ipc;
  std::shared_ptr<AdmissionFenceIpc> fence_ipc;
  DRAV_MADE_PARTS(local_control, status_sources, status_ipc, fence_ipc)
};

LocalControl BuildLocalControl(const OrchestrationInputs& in, const Orchestration& made, const BootResumeRun& boot,
                               const AgentRuns& runs);

}  // namespace drav
