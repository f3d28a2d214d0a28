#include "daemon/config/daemon_config.h"

#include "core/config/local_endpoints.h"
#include "core/config/server_uri.h"
#include "core/http/drav_binary_command.h"
#include "core/base/ascii_text.h"
#include "core/policy/repo_path_pattern.h"

namespace drav {

namespace {

const std::shared_ptr<const UnattendedAdvertisement>& EmptyAdvertisement() {
  static const auto empty = std::make_shared<const UnattendedAdvertisement>();
  return empty;
}

// Moves an atomically held value forward: installs `next` only while its
// generation is newer than the held one, retrying after a lost race.
template <typename T>
bool AdvanceByGeneration(std::atomic<T>& held, T next, int64_t (*generation)(const T&)) {
  T current = held.load(std::memory_order_acquire);
  while (generation(next) > generation(current)) {
    if (held.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

}  // namespace

bool ConcurrentStringSet::Add(std::string key) {
  std::lock_guard lock(mutex_);
  return keys_.insert(std::move(key)).second;
}

bool ConcurrentStringSet::Remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return keys_.erase(key) > 0;
}

bool ConcurrentStringSet::Contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

std::vector<std::string> ConcurrentStringSet::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {keys_.begin(), keys_.end()};
}

DaemonConfig::DaemonConfig()
    : drav_cli_path(DravBinaryCommand::ResolveCliSibling()),
      advertisement_(EmptyAdvertisement()),
      acknowledged_codex_(std::make_shared<const CodexTransportResolution>()) {}

std::vector<std::string> DaemonConfig::Validate() const {
  std::vector<std::string> errors;
  if (TrimAscii(server_url).empty()) {
    errors.emplace_back("ServerUrl is required");
  } else if (ServerUri::HasSpaceOrControl(server_url)) {
    errors.push_back("ServerUrl must not contain spaces or control characters, got: " +
                     UnusableUrlDiagnostic::Sanitize(server_url));
  } else if (auto uri = ServerUri::Parse(server_url); !uri || (uri->scheme != "http" && uri->scheme != "https")) {
    errors.push_back("ServerUrl must be a valid http/https URL, got: " + UnusableUrlDiagnostic::Sanitize(server_url));
  }
  if (max_concurrent_agents < 0) errors.emplace_back("MaxConcurrentAgents must be 0 (unlimited) or a positive number");
  if (TrimAscii(worktree_root).empty()) errors.emplace_back("WorktreeRoot is required");
  return errors;
}

bool DaemonConfig::IsRepoAllowed(std::string_view path) const {
  if (allowed_repos.empty()) return true;
  for (const std::string& pattern : allowed_repos) {
    if (RepoPathPattern::Matches(pattern, path)) return true;
  }
  return false;
}

std::shared_ptr<const UnattendedAdvertisement> DaemonConfig::Advertisement() const {
  return advertisement_.load(std::memory_order_acquire);
}

void DaemonConfig::Advertise(std::vector<UnattendedVendorCapability> capabilities, CodexTransportResolution codex) {
  advertisement_.store(std::make_shared<const UnattendedAdvertisement>(
                           UnattendedAdvertisement{std::move(capabilities), std::move(codex)}),
                       std::memory_order_release);
}

std::shared_ptr<const CodexTransportResolution> DaemonConfig::AcknowledgedCodex() const {
  return acknowledged_codex_.load(std::memory_order_acquire);
}

bool DaemonConfig::AcknowledgeCodex(const CodexTransportResolution& resolution) const {
  using Held = std::shared_ptr<const CodexTransportResolution>;
  return AdvanceByGeneration<Held>(acknowledged_codex_, std::make_shared<const CodexTransportResolution>(resolution),
                                   [](const Held& held) { return held->generation; });
}

int64_t DaemonConfig::CodexRegistrationFailedGeneration() const {
  return codex_registration_failed_generation_.load(std::memory_order_acquire);
}

bool DaemonConfig::CodexRegistrationFailed(const CodexTransportResolution& resolution) const {
  return AdvanceByGeneration<int64_t>(codex_registration_failed_generation_, resolution.generation,
                                      [](const int64_t& held) { return held; });
}

std::optional<std::string> DaemonConfig::ExperimentalSettingsError() const {
  const std::shared_ptr<const std::string> reason = experimental_settings_error_.load(std::memory_order_acquire);
  if (!reason) return std::nullopt;
  return *reason;
}

void DaemonConfig::SetExperimentalSettingsError(std::optional<std::string> reason) {
  experimental_settings_error_.store(reason ? std::make_shared<const std::string>(std::move(*reason)) : nullptr,
                                     std::memory_order_release);
}

std::optional<std::string> DaemonConfig::DestinationRefusal() const {
  if (!profiles.has_value()) return std::nullopt;
  return LocalDestination::Refusal(server_url, profiles->resolved.endpoint);
}

bool DaemonConfig::UpdateCheckOff() const {
  if (!profiles.has_value()) return false;
  const std::optional<Profile> effective = profiles->Effective();
  return effective && !effective->update_check;
}

ExperimentalSettingsRead DaemonConfig::ReadExperimentalSettings() const {
  if (!profiles.has_value() || !config_root.has_value()) return ExperimentalSettingsRead::Empty();
  const std::string profile_name = profiles->Name();
  if (profile_name.empty()) return ExperimentalSettingsRead::Empty();
  return ExperimentalSettingsStore(*config_root).Load(profile_name);
}

}  // namespace drav
