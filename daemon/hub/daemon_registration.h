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
// registration. Each may be left empty; BuildDaemonConnect then gives the
// member its default.
struct RegistrationProviders {
  std::function<RecoverySnapshot()> recovery_snapshot;
  std::function<std::vector<std::string>()> live_agent_ids;
  std::function<std::vector<LiveAgentInfo>()> live_agents;
  std::function<std::vector<ResumingAgentClaim>()> resuming_agents;
  std::function<ActiveCountReading()> active_count;
  std::function<bool()> startup_reap_complete;
  std::function<std::vector<ResolvedStartupCandidate>()> resolved_startup_candidates;
  std::function<std::vector<UnresolvedStartupCandidate>()> unresolved_startup_candidates;
  std::function<std::optional<StartupDiscovery>()> startup_discovery;
  std::function<std::vector<QuarantinedAgentInfo>()> quarantined;
  std::function<std::optional<std::string>()> epoch;
  std::function<std::optional<int64_t>()> highest_accepted_seq;
  std::function<std::optional<int64_t>()> last_processed_seq;
  std::function<std::optional<int64_t>()> highest_resolution_generation;
  std::function<std::optional<AccountsSnapshotDto>()> accounts;
  // Registers every live agent again; completes when done.
  std::function<boost::asio::awaitable<void>()> re_register_agents;
  // Starts one daemon status report without waiting for it.
  std::function<void()> post_registration;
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

// The registration record: the configuration's members, the providers'
// answers (a recovery snapshot wins over the single providers), and the
// feature flags the daemon always offers.
DaemonConnect BuildDaemonConnect(const DaemonConfig& config, const RegistrationProviders& providers,
                                 DaemonConnectInputs inputs);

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
