#pragma once

// Hosted-agent runtimes and vendors: the one thread every pseudo-terminal
// child is forked from and the pseudo-terminal factory over it, the
// launchers and runtime factories of Claude Code and Codex (on a
// pseudo-terminal, or over Codex's app-server), the ACP vendors' factories,
// and the binder of the ACP agents' transcripts.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/base/shared.h"
#include "core/harness/harness_registry.h"
#include "daemon/config/codex_transport_resolution.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/permissions_builder.h"
#include "daemon/host/worktrees_builder.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/probing/startup_reviewer_floors.h"

namespace drav {

class ClaudeLauncher;
class PtyHostedAgentRuntimeFactory;

struct RuntimesAndVendors {
  // One launcher serves Claude Code's factory, the local start and the
  // agents' clean-up.
  Shared<ClaudeLauncher> claude_launcher;
  Shared<PtyHostedAgentRuntimeFactory> claude_factory;
  // Start-up asks it the installed Codex version (the configured program's).
  Shared<const ICodexVersionSource> codex_version;
  // Our command-line program, as Codex's launcher knows it.
  std::optional<std::string> codex_own_cli;
  // One runtime factory per hosted vendor, in registration order: Claude
  // Code, Codex, then the ACP vendors.
  RuntimeFactoryList factories;
  // Set once the start-up seeded the reviewer floors, which the gated
  // vendors' launches read.
  Shared<StartupReviewerFloors> reviewer_floors;
  DRAV_MADE_PARTS(claude_launcher, claude_factory, codex_version, codex_own_cli, factories, reviewer_floors)
};

// `stopping` is the daemon's stop, which ends the start-up's Codex version
// probe.
RuntimesAndVendors BuildRuntimesAndVendors(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                           Shared<const HarnessRegistry> harnesses, const HubLink& hub,
                                           const PermissionsAndPolicy& permissions, const WorktreesAndResume& worktrees,
                                           AgentProcessRecovery& recovery, CancelToken stopping);

}  // namespace drav
