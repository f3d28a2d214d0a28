#pragma once

// Headless runs and catalogs: the server's requests answered on this
// machine (reviewer models over the factories' resolvers, borrow probes,
// checkout searches and headless prompts; evaluations go to the runner
// the composition gives), the re-advertisement of the
// capabilities when vendors, settings or catalogs change, and the watch of
// the experimental settings.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/accounts/accounts_snapshot_source.h"
#include "core/async/cancellation.h"
#include "core/base/shared.h"
#include "core/harness/harness_registry.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/runtimes_builder.h"
#include "daemon/host/worktrees_builder.h"
#include "daemon/hub/server_request_answerers.h"

namespace drav {

class CapabilityRefreshPass;
class HeadlessPromptAnswers;
class HeadlessRunRoot;

struct HeadlessAndCatalogs {
  std::shared_ptr<const HeadlessRunRoot> headless_runs;
  std::shared_ptr<HeadlessPromptAnswers> headless_prompts;
  std::shared_ptr<CapabilityRefreshPass> capability_refresh;
  Shared<IHostedService> experimental_settings_service;
  // Hands the asks made of the hub's capability requests to the pass above.
  Shared<IHostedService> capability_refresh_service;
  // What answers the server's requests once the connection starts: the
  // evaluations, the headless prompts above and the local sources.
  ServerRequestAnswerers request_answerers;
  DRAV_MADE_PARTS(headless_runs, headless_prompts, capability_refresh, experimental_settings_service,
                  capability_refresh_service, request_answerers)
};

// The one root of the one-shot runs' private directories,
// "<state>/headless-runs" owned by this daemon's epoch, swept of the runs
// that earlier epochs left behind; a root that cannot be swept is logged.
std::shared_ptr<const HeadlessRunRoot> BuildHeadlessRunRoot(const DaemonConfig& config);

// The headless prompts over `headless_runs` (BuildHeadlessRunRoot's), made
// before the hub link that advertises their vendors; `stopping` is the
// host's stop, which ends the prompts' children.
Shared<HeadlessPromptAnswers> BuildHeadlessPrompts(const DaemonConfig& config, const HarnessRegistry& harnesses,
                                                   IProcessRunner& processes, const HeadlessRunRoot& headless_runs,
                                                   CancelToken stopping);

// `headless_prompts` over `headless_runs` are the two above. `stopping` is
// the host's stop, which ends the refresh's children. The refresh probes the
// catalogs of the Codex accounts in `accounts`, which outlives it.
HeadlessAndCatalogs BuildHeadlessAndCatalogs(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                             std::shared_ptr<const HeadlessRunRoot> headless_runs,
                                             Shared<HeadlessPromptAnswers> headless_prompts, CancelToken stopping,
                                             const HubLink& hub, const WorktreesAndResume& worktrees,
                                             const RuntimesAndVendors& runtimes,
                                             const IAccountsSnapshotSource& accounts,
                                             Shared<IEvaluationRequests> evaluations);

}  // namespace drav
