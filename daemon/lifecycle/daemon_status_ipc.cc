/*
 * Status snapshots are built afresh from the config and the live sources, serialized, and pushed
 * to each subscriber whenever the notifier's version moves. Settings take the opposite path: a put
 * is validated, written to the live config and announced through the same notifier, which wakes
 * the subscription loops so that they send the new limit. The classes keep references to the
 * config, notifier, sources and clock, which must therefore outlive them and any subscription
 * still running.
 */
#include "daemon/lifecycle/daemon_status_ipc.h"

#include <unistd.h>

#include <algorithm>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/control_json.h"
#include "core/control/settings_messages.h"
#include "daemon/control/control_connection.h"

namespace drav {
namespace {

namespace asio = boost::asio;

constexpr LogMessage kLogCapacity{1103001, LogLevel::kInformation, "LogCapacity",
                                  "Capacity set to {MaxAgents} agents over the local control socket"};

// The source map is ordered, so vendors are added in key order and equal inputs are written in the
// same sequence.
json::Map<std::vector<VendorModelOption>> ToJsonMap(
    const std::map<std::string, std::vector<VendorModelOption>>& models) {
  json::Map<std::vector<VendorModelOption>> map;
  for (const auto& [vendor, options] : models) map.Set(vendor, options);
  return map;
}

}  // namespace

DaemonStatusIpc::DaemonStatusIpc(const DaemonConfig& config, const IDaemonStatusSources& sources,
                                 DaemonStatusNotifier& notifier, const Clock& clock)
    : config_(config), sources_(sources), notifier_(notifier), clock_(clock) {}

// Reports the switch as saved, as wanted and as active, which can all differ. The generation
// numbers decide whether the server has heard of the current state.
ExperimentalFeatureStatusDto DaemonStatusIpc::CodexTransportEntry() const {
  const auto advertised = config_.live().Advertisement();
  // The advertised resolution is the newest once start-up committed one.
  const CodexTransportResolution& current =
      advertised && advertised->codex.generation >= config_.vendors.codex_resolution.generation ? advertised->codex
                                                                                        : config_.vendors.codex_resolution;
  const auto acknowledged = config_.live().AcknowledgedCodex();
  // With a current generation of 3, an acknowledgement of 2 is stale and counts as not told; 3 or
  // higher counts as told.
  const bool told = acknowledged && acknowledged->generation >= current.generation;
  // The feature can be wanted by default without the saved switch, so resolved_on may be true
  // while resolved_saved is false.
  const bool wanted = current.switch_on || current.by_default;

  ExperimentalFeatureStatusDto entry;
  entry.id = std::string(kExperimentalId);
  entry.resolved_saved = current.switch_on;
  entry.active = current.active;
  entry.generation = current.generation;
  entry.server_acknowledged = told;
  // Only one reason is shown, the most basic first: a settings error, then why a wanted feature is
  // inactive, then that the server has not been told. If none applies, the reason stays unset.
  if (auto note = config_.live().ExperimentalSettingsError()) {
    entry.reason = std::move(note);
  } else if (wanted && !current.active && current.inactive_reason) {
    entry.reason = current.inactive_reason;
  } else if (!told) {
    entry.reason = std::string(kNotToldYet);
  }
  // A failure of an older generation is ignored, and so is one followed by an acknowledgement of
  // the current generation.
  entry.registration_failed = !told && config_.live().CodexRegistrationFailedGeneration() >= current.generation;
  entry.resolved_on = wanted;
  return entry;
}

// The values are read one after another, not as one atomic picture, so a change midway can show in
// some fields only. The version check in the subscription loop is what brings a follow-up
// snapshot.
DaemonStatusDto DaemonStatusIpc::Build() const {
  DaemonStatusDto status;
  status.agents = sources_.Agents();
  status.pending = sources_.Pending();
  status.busy = sources_.Busy();
  status.experimental = std::vector<ExperimentalFeatureStatusDto>{CodexTransportEntry()};

  // A reference into `status`, so filling `info` fills the message that is returned.
  DaemonInfoDto& info = status.daemon;
  info.name = config_.hub.name;
  info.version = config_.hub.version;
  info.server_url = config_.hub.server_url;
  info.connection = sources_.ConnectionWord();
  info.max_agents = config_.live().MaxConcurrentAgents();
  // Counts from the list already stored in `status`, so the number agrees with the agents sent
  // beside it. Agents in any other state are listed but not counted.
  info.active_agents = static_cast<int32_t>(std::count_if(status.agents.begin(), status.agents.end(), [](const auto& a) {
    return a.status == "Starting" || a.status == "Running";
  }));
  info.pid = static_cast<int32_t>(::getpid());
  info.instance_id = config_.hub.instance_id;
  info.supported_vendors = config_.live().SupportedVendors();
  if (config_.live().VendorModels()) info.vendor_models = ToJsonMap(*config_.live().VendorModels());
  // A problem seen earlier no longer matters once the hub is connected.
  if (info.connection != "connected") info.credential = sources_.CredentialWord();
  // Without profiles, or with an empty name, the field stays unset rather than being sent as an
  // empty string.
  if (config_.start.profiles.has_value()) {
    std::string profile = config_.start.profiles->Name();
    if (!profile.empty()) info.profile = std::move(profile);
  }
  if (config_.live().VendorModelsByAccount()) {
    info.vendor_models_by_account = ToJsonMap(*config_.live().VendorModelsByAccount());
  }
  info.user_subject = sources_.UserSubject();
  info.headless_vendors = sources_.HeadlessVendors();
  return status;
}

std::string DaemonStatusIpc::Snapshot() const { return WriteControlMessage(Build()); }

asio::awaitable<void> DaemonStatusIpc::HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                            CancelToken token) {
  co_await ServeSubscriptionAsync(connection, std::move(token), "status subscription hang-up watch",
                                  [this, connection](CancelToken ends) -> asio::awaitable<void> {
                                    while (!ends.IsCancelled()) {
                                      // Must be read before the snapshot is built. If it reads 7
                                      // and a change makes it 8 during the build, WaitBeyond(7)
                                      // returns at once and a new snapshot follows; read
                                      // afterwards, 8 would hide that change.
                                      const uint64_t version = notifier_.Version();
                                      const std::string snapshot = Snapshot();
                                      // A failed write ends the subscription, as the client can no
                                      // longer be reached.
                                      if (!co_await connection->Write(
                                              LocalFrame::Text(FrameType::kDaemonStatus, snapshot))) {
                                        break;
                                      }
                                      // The first snapshot goes out without waiting; later ones
                                      // need a version beyond the one read above. False here ends
                                      // the loop.
                                      if (!co_await notifier_.WaitBeyond(version, ends)) break;
                                      // Every change within this time goes into the next snapshot.
                                      if (!co_await clock_.Wait(kCoalescing, ends)) break;
                                    }
                                  });
}

DaemonSettingsIpc::DaemonSettingsIpc(const DaemonConfig& config, DaemonStatusNotifier& notifier, Logger logger,
                                     Shared<ICapabilityRefreshRequest> refresh)
    : config_(config), notifier_(notifier), logger_(std::move(logger)), refresh_(std::move(refresh)) {}

// Refusals return before anything is changed. An accepted limit takes effect in memory through the
// live config.
DaemonSettingsAckDto DaemonSettingsIpc::Apply(std::string_view text) {
  // A refusal carries the limit still in force, so the client can show the true value again.
  const auto refuse = [this](std::string_view reason) {
    return DaemonSettingsAckDto{
        .ok = false, .reason = std::string(reason), .max_agents = config_.live().MaxConcurrentAgents()};
  };
  auto request = ReadControlMessage<DaemonSettingsPutDto>(text);
  if (!request || !SettingsWire::HasAnySetting(*request)) return refuse(SettingsWire::kMalformed);
  // Dereferences max_agents without a check of its own, relying on HasAnySetting to have refused a
  // request that lacks it.
  const int32_t limit = *(*request)->max_agents;
  // Zero is accepted as a limit; only negative values are refused.
  if (limit < 0) return refuse(SettingsWire::kInvalidMaxAgents);
  // Set before the pulse, so a subscriber woken by it builds its snapshot with the new limit.
  config_.live().SetMaxConcurrentAgents(limit);
  notifier_.Pulse();
  refresh_->RequestRefresh("settings", true);
  logger_.Log(kLogCapacity, limit);
  return {.ok = true, .reason = std::nullopt, .max_agents = limit};
}

asio::awaitable<void> DaemonSettingsIpc::HandlePutAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                        CancelToken) {
  // The setting is applied before the reply is sent, so a client that has already gone does not
  // undo it.
  const DaemonSettingsAckDto ack = Apply(text);
  (void)co_await connection->Write(LocalFrame::Text(FrameType::kDaemonSettingsAck, WriteControlMessage(ack)));
}

}  // namespace drav
