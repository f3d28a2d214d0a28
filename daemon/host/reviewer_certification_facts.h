#pragma once

// The facts a review flow's reviewer certification is checked against in
// the running daemon: the Claude Code that the configuration launches, asked
// for its version at each certified launch, the hub connection's id, the
// version-range test, and the capability refresh after a refusal.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/harness/harness_registry.h"
#include "daemon/host/capability_refresh_binding.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"

namespace drav {

class DaemonReviewerCertificationFacts final : public IReviewerCertificationFacts {
 public:
  // `claude_path` is the configured Claude Code program (empty: the
  // registry's own lookup).
  DaemonReviewerCertificationFacts(std::shared_ptr<const HarnessRegistry> harnesses, std::string claude_path,
                                   std::weak_ptr<ServerConnection> connection,
                                   std::shared_ptr<CapabilityRefreshRequests> refreshes)
      : harnesses_(std::move(harnesses)),
        claude_path_(std::move(claude_path)),
        connection_(std::move(connection)),
        refreshes_(std::move(refreshes)) {}

  boost::asio::awaitable<std::optional<std::string>> InstalledClaudeVersionAsync() override;
  std::optional<std::string> CurrentConnectionId() const override;
  bool VersionAllowed(std::string_view installed, std::string_view ranges) const override;
  void RefreshAfterRefusal() override;

 private:
  std::shared_ptr<const HarnessRegistry> harnesses_;
  std::string claude_path_;
  std::weak_ptr<ServerConnection> connection_;
  std::shared_ptr<CapabilityRefreshRequests> refreshes_;
};

}  // namespace drav
