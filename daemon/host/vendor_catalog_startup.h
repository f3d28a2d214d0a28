#pragma once

// The start-up step that probes every vendor's model catalog, and each Codex
// account's, under one ceiling.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/headless/probe_ceiling.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

struct AccountsSnapshotDto;

// How long start-up waits for one catalog probe.
inline constexpr std::chrono::seconds kStartupCatalogCeiling{30};

// The start-up ceiling: `limit` on `clock`, logging an overrun and a late
// answer, the latter also adding the key to config.live().LateCatalogKeys().
ProbeCeiling StartupCatalogCeiling(const DaemonConfig& config, const Logger& logger, const Clock& clock,
                                   std::chrono::nanoseconds limit = kStartupCatalogCeiling);
// Sets the live catalog fingerprints, vendor models and models by account.
boost::asio::awaitable<void> ProbeVendorCatalogsAsync(const DaemonConfig& config, const RuntimeFactoryList& factories,
                                                      std::shared_ptr<const AccountsSnapshotDto> accounts,
                                                      CancelToken cancel, ProbeCeiling ceiling);
// "{Vendor}: {Count} models" for every vendor, then every account.
void LogVendorModels(const Logger& logger, const DaemonConfig& config);

}  // namespace drav
