#pragma once

// The daemon's settings for its whole life: filled once by start-up from the
// flags, the environment and the active profile, then shared by every
// service. Only the members documented as live change after start-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/account_store.h"
#include "core/config/binary_probe.h"
#include "core/contracts/daemon_capability_records.h"
#include "core/config/config_root.h"
#include "core/config/experimental_settings.h"
#include "core/config/local_state.h"
#include "core/config/profile_resolution.h"
#include "core/harness/harness_names.h"
#include "core/store/daemon_store.h"
#include "core/fs/user_home.h"
#include "daemon/headless/catalog_path_stat.h"
#include "daemon/headless/vendor_cli_watcher.h"
#include "daemon/config/binary_snapshot.h"
#include "daemon/vendors/codex/codex_transport_resolution.h"

namespace drav {

// A member start-up must set. Reading it before then is a programming error
// and throws std::logic_error naming the member, instead of answering a
// default that looks real.
template <typename T>
class Required {
 public:
  explicit Required(const char* name) : name_(name) {}
  Required& operator=(T value) {
    value_.emplace(std::move(value));
    return *this;
  }
  bool has_value() const { return value_.has_value(); }
  const T& operator*() const {
    if (!value_) throw std::logic_error(std::string("DaemonConfig.") + name_ + " was read before start-up set it");
    return *value_;
  }
  const T* operator->() const { return &**this; }

 private:
  const char* name_;
  std::optional<T> value_;
};

// The capabilities together with the Codex resolution they were computed
// with; replaced as a whole so readers never see one without the other.
struct UnattendedAdvertisement {
  std::optional<std::vector<UnattendedVendorCapability>> capabilities;
  CodexTransportResolution codex;

  bool operator==(const UnattendedAdvertisement&) const = default;
};

// A set of strings that any thread may change.
class ConcurrentStringSet {
 public:
  // True when `key` was not present.
  bool Add(std::string key);
  bool Remove(const std::string& key);
  bool Contains(const std::string& key) const;
  std::vector<std::string> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

class DaemonConfig {
 public:
  DaemonConfig();
  DaemonConfig(const DaemonConfig&) = delete;
  DaemonConfig& operator=(const DaemonConfig&) = delete;

  std::string name;
  std::string server_url;
  // Absolute directories, or "<dir>/*" for everything under one; empty
  // allows every repository.
  std::vector<std::string> allowed_repos;
  std::optional<std::string> process_path;
  std::optional<std::string> drav_cli_path;
  Required<DaemonStore> store{"Store"};
  Required<ConfigRoot> config_root{"ConfigRoot"};
  std::optional<LocalRoot> local_root;
  Required<ProfileContext> profiles{"Profiles"};
  std::optional<std::string> daemon_epoch;
  std::string instance_id;
  std::optional<std::string> prior_instance_id;
  std::string version;
  std::vector<std::string> supported_vendors;
  std::vector<std::string> unattended_vendors;
  std::vector<std::string> pr_review_vendors;
  // Program fingerprints of the vendors at start (none: not yet taken).
  std::optional<std::map<std::string, std::optional<CliBinaryStat>>> unattended_vendor_baselines;
  // Model catalogs probed at start, by vendor id and by account key.
  std::optional<std::map<std::string, std::vector<VendorModelOption>>> vendor_models;
  std::optional<std::map<std::string, std::vector<VendorModelOption>>> vendor_models_by_account;
  // Fingerprints of the catalog files as they were when the probe started.
  std::optional<std::map<std::string, std::vector<CatalogPathStat>>> catalog_baselines;
  // Catalog keys whose start-up probe answered after its limit.
  ConcurrentStringSet late_catalog_keys;
  std::vector<std::string> acp_preset_vendors;
  std::vector<std::string> permission_mode_vendors;
  Required<UserHome> home{"Home"};
  std::optional<AccountStore> accounts;
  // Claude Code and Codex: each vendor's configuration home.
  std::map<HarnessId, std::string> vendor_homes;
  Required<std::shared_ptr<const BinaryProbe>> binaries{"Binaries"};
  std::string worktree_root;
  std::string claude_path = "claude";
  std::string codex_path = "codex";
  CodexTransportResolution codex_resolution;
  std::string cursor_path = "cursor-agent";
  std::optional<std::string> cursor_model = "claude-sonnet-4-5";
  std::string copilot_path = "copilot";
  std::string kiro_path = "kiro-cli";
  std::optional<std::string> kiro_model;
  std::string antigravity_path = "agy";
  std::optional<std::string> antigravity_model;
  // AGY_ADC_AUTH as found at start; handed to the Antigravity program only.
  std::optional<std::string> antigravity_adc_auth;
  std::string open_code_path = "opencode";
  std::optional<std::string> open_code_model;
  std::string pi_path = "pi";
  std::optional<std::string> pi_model;
  std::string gemini_path = "gemini";
  std::string mistral_vibe_path = "vibe-acp";
  std::string grok_path = "grok";
  std::string muse_path = "muse";
  std::optional<std::string> muse_model;
  std::string brindaval_path = "drav";
  std::vector<std::string> args;
  // The boot carriers, taken out of the environment at start.
  std::optional<std::string> consent_seed_default;
  std::optional<std::string> expect_server_url;
  std::optional<std::string> boot_attempt;
  int32_t max_concurrent_agents = 20;  // 0 is unlimited
  int32_t resume_concurrency = 2;
  int32_t codex_approval_timeout_seconds = 45;
  int32_t kiro_reviewer_launch_timeout_seconds = 120;
  int32_t antigravity_launch_timeout_seconds = 120;
  int32_t antigravity_turn_timeout_seconds = 600;
  int32_t open_code_reviewer_launch_timeout_seconds = 120;
  int32_t pi_start_timeout_seconds = 600;
  bool auto_resume = true;
  bool recordless_survivors_impossible = false;
  bool startup_unattended_classification_pending = false;
  bool codex_app_server_by_default = false;
  bool gemini_reviewer_gate = true;
  bool kiro_reviewer_gate = true;
  bool antigravity_reviewer_gate = true;
  bool open_code_reviewer_gate = true;
  bool grok_reviewer_gate = true;
  bool pi_reviewer_gate = true;
  bool muse_reviewer_gate = true;
  bool debug_frames = false;
  bool acp_reconnect = true;
  bool record_hosted_claude = false;
  std::optional<BinarySnapshot> binary_at_start;
  std::chrono::seconds restart_turn_wait{300};
  std::chrono::seconds resume_max_age{std::chrono::hours(24)};
  std::chrono::seconds resume_readiness{10};
  std::chrono::seconds reviewer_max_lifetime{std::chrono::hours(6)};
  std::chrono::seconds reviewer_idle_timeout{std::chrono::hours(2)};
  std::chrono::seconds reviewer_resumable_idle_timeout{600};
  std::chrono::seconds reviewer_turn_wedge_ceiling{3600};

  // Error texts in a fixed order (server URL, agent limit, worktree root).
  std::vector<std::string> Validate() const;
  bool IsRepoAllowed(std::string_view path) const;

  // Live members, safe from any thread.
  std::shared_ptr<const UnattendedAdvertisement> Advertisement() const;
  void Advertise(std::vector<UnattendedVendorCapability> capabilities, CodexTransportResolution codex);
  std::shared_ptr<const CodexTransportResolution> AcknowledgedCodex() const;
  // Installs `resolution` only when its generation is newer; true if it did.
  // It records what the server holds, so the hub link, which only reads the
  // settings, may call it.
  bool AcknowledgeCodex(const CodexTransportResolution& resolution) const;
  int64_t CodexRegistrationFailedGeneration() const;
  // Records the generation only when newer; true if it did. Like the
  // acknowledgement, it records what the server was not told, so the hub
  // link may call it.
  bool CodexRegistrationFailed(const CodexTransportResolution& resolution) const;
  std::optional<std::string> ExperimentalSettingsError() const;
  void SetExperimentalSettingsError(std::optional<std::string> reason);

  // The text that forbids sending to the server, or none.
  std::optional<std::string> DestinationRefusal() const;
  bool UpdateCheckOff() const;
  // The active profile's experimental switches; the empty read before the
  // profile context is set or when it names no profile.
  ExperimentalSettingsRead ReadExperimentalSettings() const;

 private:
  std::atomic<std::shared_ptr<const UnattendedAdvertisement>> advertisement_;
  mutable std::atomic<std::shared_ptr<const CodexTransportResolution>> acknowledged_codex_;
  mutable std::atomic<int64_t> codex_registration_failed_generation_{0};
  std::atomic<std::shared_ptr<const std::string>> experimental_settings_error_;
};

}  // namespace drav
