#pragma once

// The pieces of the daemon's registration on the control hub: the
// DaemonConnect record and what fills it, the registration gate that says
// whether the daemon is registered on the current connection, and the
// recognised refusals of the server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/contracts/daemon_registration_records.h"

namespace drav {

class DaemonConfig;
struct UnattendedAdvertisement;

// The live agents as one consistent reading.
struct RecoverySnapshot {
  std::vector<std::string> live_agent_ids;
  std::vector<LiveAgentInfo> live_agents;
  std::vector<ResumingAgentClaim> resuming_agents;
  bool startup_reap_complete = false;
};

struct ActiveCountReading {
  int32_t count = 0;
  int64_t version = 0;
};

// What the agent orchestrator (and, for the accounts, the host) tells the
// registration. Every reading may answer none; BuildDaemonConnect then gives
// the member its default.
class IRegistrationSource {
 public:
  virtual ~IRegistrationSource() = default;
  // The live agents as one consistent reading; when there is one it wins
  // over the four single readings below.
  virtual std::optional<RecoverySnapshot> TakeRecoverySnapshot() = 0;
  virtual std::optional<std::vector<std::string>> LiveAgentIds() = 0;
  virtual std::optional<std::vector<LiveAgentInfo>> LiveAgents() = 0;
  virtual std::optional<std::vector<ResumingAgentClaim>> ResumingAgents() = 0;
  virtual std::optional<bool> StartupReapComplete() = 0;
  virtual std::optional<ActiveCountReading> ActiveCount() = 0;
  virtual std::optional<std::vector<ResolvedStartupCandidate>> ResolvedStartupCandidates() = 0;
  virtual std::optional<std::vector<UnresolvedStartupCandidate>> UnresolvedStartupCandidates() = 0;
  virtual std::optional<StartupDiscovery> CurrentStartupDiscovery() = 0;
  virtual std::optional<std::vector<QuarantinedAgentInfo>> Quarantined() = 0;
  virtual std::optional<std::string> Epoch() = 0;
  virtual std::optional<int64_t> HighestAcceptedSeq() = 0;
  virtual std::optional<int64_t> LastProcessedSeq() = 0;
  virtual std::optional<int64_t> HighestResolutionGeneration() = 0;
  virtual std::optional<AccountsSnapshotDto> Accounts() = 0;
  // Registers every live agent again; completes when done.
  virtual boost::asio::awaitable<void> ReRegisterAgentsAsync() = 0;
  // Starts one daemon status report without waiting for it.
  virtual void AfterRegistration() = 0;
};

// The per-registration values BuildDaemonConnect does not read from the
// configuration or the providers.
struct DaemonConnectInputs {
  std::string platform;
  std::vector<std::string> repo_paths;
  std::optional<std::string> machine_id;
  std::optional<std::vector<UnattendedVendorCapability>> unattended_capabilities;
  bool supports_correlated_status_reports = false;
  bool supports_raw_input = false;
  std::vector<std::string> headless_vendors;
  std::optional<std::vector<std::string>> capabilities;
};

// The operating system ("Linux <release> <version>" as uname reports
// them), one space, and the processor architecture ("X64", "Arm64").
std::string PlatformDescription();

// The registration record: the configuration's members, the source's
// answers (a recovery snapshot wins over the single readings), and the
// feature flags the daemon always offers.
DaemonConnect BuildDaemonConnect(const DaemonConfig& config, IRegistrationSource& source,
                                 DaemonConnectInputs inputs);

// The record of the configuration's members and the feature flags alone,
// with no agent readings: what a capabilities update is made of.
DaemonConnect ConfiguredDaemonConnect(const DaemonConfig& config, DaemonConnectInputs inputs);

// Whether the daemon is registered on the current hub connection. Stays
// false for the whole of a registration, re-registrations included.
class RegistrationGate {
 public:
  bool Registered() const { return registered_.load(); }
  void Clear() { registered_.store(false); }

  // Clears the flag, runs `connect` then `re_register` (a failure of either
  // propagates and leaves the flag clear), sets the flag, then runs `after`,
  // whose failures other than a cancellation are ignored.
  boost::asio::awaitable<Result<void>> RunRegistrationAsync(
      std::function<boost::asio::awaitable<Result<void>>()> connect,
      std::function<boost::asio::awaitable<Result<void>>()> re_register,
      std::function<boost::asio::awaitable<Result<void>>()> after);

 private:
  std::atomic<bool> registered_{false};
};

inline constexpr std::string_view kNameInUseMarker = "DAEMON_NAME_IN_USE";

// The server refused the daemon's name: another live daemon of the account
// is connected under it.
bool IsNameInUse(const Error& error);
// The server has no hub method `method`.
bool IsUnknownHubMethod(const Error& error, std::string_view method);

}  // namespace drav
