#pragma once

// The settings records DaemonConfig holds, one per thing they configure.
// Start-up fills them from the flags, the environment and the active
// profile; after that they are only read.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/accounts/account_store.h"
#include "core/config/binary_probe.h"
#include "core/config/config_root.h"
#include "core/config/local_state.h"
#include "core/config/profile_resolution.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/user_home.h"
#include "core/store/daemon_store.h"
#include "daemon/config/binary_snapshot.h"
#include "daemon/config/codex_transport_resolution.h"
#include "daemon/headless/cli_binary_stat.h"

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

// Who this daemon is to the server.
struct HubSettings {
  std::string name;
  std::string server_url;
  std::string version;
  // Taken with the daemon lock.
  std::string instance_id;
  std::optional<std::string> prior_instance_id;
  std::optional<std::string> daemon_epoch;
  bool recordless_survivors_impossible = false;
  // How long a capabilities update waits for the server's answer; a server
  // silent for longer has not applied it.
  std::chrono::nanoseconds capabilities_update_answer_limit = kCapabilitiesUpdateAnswerLimit;

  static constexpr std::chrono::seconds kCapabilitiesUpdateAnswerLimit{20};
  bool operator==(const HubSettings&) const = default;
};

// What this process was started with.
struct StartSettings {
  std::vector<std::string> args;
  Required<ProfileContext> profiles{"Profiles"};
  // The boot carriers, taken out of the environment at start.
  std::optional<std::string> consent_seed_default;
  std::optional<std::string> expect_server_url;
  std::optional<std::string> boot_attempt;
};

// Where the daemon's files, programs and homes are.
struct PathSettings {
  std::optional<std::string> process_path;
  std::optional<std::string> drav_cli_path;
  std::optional<BinarySnapshot> binary_at_start;
  Required<DaemonStore> store{"Store"};
  Required<ConfigRoot> config_root{"ConfigRoot"};
  std::optional<LocalRoot> local_root;
  Required<UserHome> home{"Home"};
  std::optional<AccountStore> accounts;
  // Claude Code and Codex: each vendor's configuration home.
  std::map<HarnessId, std::string> vendor_homes;
  Required<std::shared_ptr<const BinaryProbe>> binaries{"Binaries"};
  std::string worktree_root;
};

// Where hosted agents may work and how the ones of an earlier run come back.
struct AgentSettings {
  // Absolute directories, or "<dir>/*" for everything under one; empty
  // allows every repository.
  std::vector<std::string> allowed_repos;
  bool auto_resume = true;
  int32_t resume_concurrency = 2;
  std::chrono::seconds resume_max_age{std::chrono::hours(24)};
  std::chrono::seconds resume_readiness{10};
  std::chrono::seconds restart_turn_wait{300};

  bool operator==(const AgentSettings&) const = default;
};

// The reviewer vendors' opt-out gates and the limits of a reviewer's life.
struct ReviewerSettings {
  bool gemini_reviewer_gate = true;
  bool kiro_reviewer_gate = true;
  bool antigravity_reviewer_gate = true;
  bool open_code_reviewer_gate = true;
  bool grok_reviewer_gate = true;
  bool pi_reviewer_gate = true;
  bool muse_reviewer_gate = true;
  int32_t kiro_reviewer_launch_timeout_seconds = 120;
  int32_t open_code_reviewer_launch_timeout_seconds = 120;
  std::chrono::seconds reviewer_max_lifetime{std::chrono::hours(6)};
  std::chrono::seconds reviewer_idle_timeout{std::chrono::hours(2)};
  std::chrono::seconds reviewer_resumable_idle_timeout{600};
  std::chrono::seconds reviewer_turn_wedge_ceiling{3600};

  bool operator==(const ReviewerSettings&) const = default;
};

// Each vendor's program (by default the one its row names) and, where it
// has one, its model.
struct VendorPrograms {
  std::string claude_path{HarnessNames::DefaultProgram(HarnessId::kClaude)};
  std::string codex_path{HarnessNames::DefaultProgram(HarnessId::kCodex)};
  std::string cursor_path{HarnessNames::DefaultProgram(HarnessId::kCursor)};
  std::optional<std::string> cursor_model = "claude-sonnet-4-5";
  std::string copilot_path{HarnessNames::DefaultProgram(HarnessId::kCopilot)};
  std::string kiro_path{HarnessNames::DefaultProgram(HarnessId::kKiro)};
  std::optional<std::string> kiro_model;
  std::string antigravity_path{HarnessNames::DefaultProgram(HarnessId::kAntigravity)};
  std::optional<std::string> antigravity_model;
  // AGY_ADC_AUTH as found at start; handed to the Antigravity program only.
  std::optional<std::string> antigravity_adc_auth;
  std::string open_code_path{HarnessNames::DefaultProgram(HarnessId::kOpenCode)};
  std::optional<std::string> open_code_model;
  std::string pi_path{HarnessNames::DefaultProgram(HarnessId::kPi)};
  std::optional<std::string> pi_model;
  std::string gemini_path{HarnessNames::DefaultProgram(HarnessId::kGemini)};
  std::string mistral_vibe_path{HarnessNames::DefaultProgram(HarnessId::kMistralVibe)};
  std::string grok_path{HarnessNames::DefaultProgram(HarnessId::kGrok)};
  std::string muse_path{HarnessNames::DefaultProgram(HarnessId::kMuse)};
  std::optional<std::string> muse_model;
  std::string brindaval_path = "drav";

  bool operator==(const VendorPrograms&) const = default;
};

// What start-up decided about the vendors, and their time limits.
struct VendorSettings {
  CodexTransportResolution codex_resolution;
  bool codex_app_server_by_default = false;
  int32_t codex_approval_timeout_seconds = 45;
  int32_t codex_launch_timeout_seconds = 120;
  int32_t antigravity_launch_timeout_seconds = 120;
  int32_t antigravity_turn_timeout_seconds = 600;
  int32_t pi_start_timeout_seconds = 600;
  bool startup_unattended_classification_pending = false;
  // Program fingerprints of the vendors at start (none: not yet taken).
  std::optional<std::map<std::string, std::optional<CliBinaryStat>>> unattended_vendor_baselines;

  bool operator==(const VendorSettings&) const = default;
};

// The ACP client's switches.
struct AcpSettings {
  bool debug_frames = false;
  bool acp_reconnect = true;

  bool operator==(const AcpSettings&) const = default;
};

struct RecordingSettings {
  // Whether hosted Claude Code sessions are recorded.
  bool record_hosted_claude = false;

  bool operator==(const RecordingSettings&) const = default;
};

}  // namespace drav
