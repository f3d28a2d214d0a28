#pragma once

// A registration source for tests and benchmarks whose daemon hosts no
// agents.

#include "daemon/hub/daemon_registration.h"

namespace drav {

// A daemon that hosts no agents: every reading answers none, there is
// nothing to register again and nothing to report after a registration.
class NoAgentsRegistrationSource : public IRegistrationSource {
 public:
  std::optional<RecoverySnapshot> TakeRecoverySnapshot() override { return std::nullopt; }
  std::optional<std::vector<std::string>> LiveAgentIds() override { return std::nullopt; }
  std::optional<std::vector<LiveAgentInfo>> LiveAgents() override { return std::nullopt; }
  std::optional<std::vector<ResumingAgentClaim>> ResumingAgents() override { return std::nullopt; }
  std::optional<bool> StartupReapComplete() override { return std::nullopt; }
  std::optional<ActiveCountReading> ActiveCount() override { return std::nullopt; }
  std::optional<std::vector<ResolvedStartupCandidate>> ResolvedStartupCandidates() override { return std::nullopt; }
  std::optional<std::vector<UnresolvedStartupCandidate>> UnresolvedStartupCandidates() override {
    return std::nullopt;
  }
  std::optional<StartupDiscovery> CurrentStartupDiscovery() override { return std::nullopt; }
  std::optional<std::vector<QuarantinedAgentInfo>> Quarantined() override { return std::nullopt; }
  std::optional<std::string> Epoch() override { return std::nullopt; }
  std::optional<int64_t> HighestAcceptedSeq() override { return std::nullopt; }
  std::optional<int64_t> LastProcessedSeq() override { return std::nullopt; }
  std::optional<int64_t> HighestResolutionGeneration() override { return std::nullopt; }
  std::optional<AccountsSnapshotDto> Accounts() override { return std::nullopt; }
  boost::asio::awaitable<void> ReRegisterAgentsAsync() override { co_return; }
  void AfterRegistration() override {}
};

}  // namespace drav
