#pragma once

// The parts the host composes where a feature is off: each stands in for a
// collaborator that this daemon does not build, and does nothing.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

// The activity of a launch that keeps no activity clock.
class NoAcpActivity final : public IAcpActivity {
 public:
  void Advance() override {}
  void SetLaunchStage(std::string) override {}
  void ClearLaunchStage() override {}
  void SetTurnInFlight(bool) override {}
};

// The watch of a daemon that does not look for newly installed programs:
// nothing is installed, so nothing counts as newly installed.
class NoVendorInstallWatch final : public IVendorInstallWatch {
 public:
  std::vector<std::string> InstalledVendors() const override { return {}; }
  std::vector<std::string> AdvertisedVendors() const override { return {}; }
};

// A daemon that signs in with no stored tokens: nothing to refresh.
class NoStoredSignIn final : public ISignInRefresh {
 public:
  boost::asio::awaitable<std::shared_ptr<TokenRefreshLoop>> StartAsync(CancelToken) override { co_return nullptr; }
  boost::asio::awaitable<void> RefreshUserSubjectAsync(CancelToken) override { co_return; }
};

// The daemon's snapshots never pause.
class NoSnapshotBarrier final : public ISnapshotBarrier {
 public:
  boost::asio::awaitable<void> WaitAsync() override { co_return; }
};

}  // namespace drav
