#pragma once

// The facts a review flow's reviewer certification is checked against in
// the running daemon: the hub connection's id, the version-range test, and
// the capability refresh after a refusal.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/capability_refresh_binding.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"

namespace drav {

class DaemonReviewerCertificationFacts final : public IReviewerCertificationFacts {
 public:
  DaemonReviewerCertificationFacts(std::weak_ptr<ServerConnection> connection,
                                   std::shared_ptr<CapabilityRefreshRequests> refreshes)
      : connection_(std::move(connection)), refreshes_(std::move(refreshes)) {}

  std::optional<std::string> CurrentConnectionId() const override;
  bool VersionAllowed(std::string_view installed, std::string_view ranges) const override;
  void RefreshAfterRefusal() override;

 private:
  std::weak_ptr<ServerConnection> connection_;
  std::shared_ptr<CapabilityRefreshRequests> refreshes_;
};

}  // namespace drav
