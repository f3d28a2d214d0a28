#pragma once

// The status stream: each DaemonStatus frame carries one complete snapshot
// of the daemon and its agents. Date-times are UTC with "Z"; every member is
// written, null as null; map keys are written as stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/agent_lifecycle_records.h"
#include "core/contracts/vendor_model_option.h"
#include "core/json/json.h"

namespace drav {

// The daemon's identity block of every status item.
struct DaemonInfoDto {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> server_url;
  // "connected", "connecting", "reconnecting" or "disconnected".
  std::optional<std::string> connection;
  int32_t max_agents = 0;  // 0: no limit
  int32_t active_agents = 0;
  std::optional<int32_t> pid;
  std::optional<std::string> instance_id;
  std::optional<std::vector<std::string>> supported_vendors;
  std::optional<json::Map<std::vector<VendorModelOption>>> vendor_models;
  // Null while the hub is connected; else "signed_out", "rejected" or null.
  std::optional<std::string> credential;
  std::optional<std::string> profile;
  // Keys: "codex account <account id>".
  std::optional<json::Map<std::vector<VendorModelOption>>> vendor_models_by_account;
  // The "sub" claim of the daemon's access token, read without verifying
  // it: a consistency check for local clients, never authentication.
  std::optional<std::string> user_subject;
  std::optional<std::vector<std::string>> headless_vendors;

  bool operator==(const DaemonInfoDto&) const = default;
  static constexpr auto kJson = json::Record(
      "DaemonInfoDto", json::Member("name", &DaemonInfoDto::name), json::Member("version", &DaemonInfoDto::version),
      json::Member("server_url", &DaemonInfoDto::server_url),
      json::Member("connection", &DaemonInfoDto::connection),
      json::Member("max_agents", &DaemonInfoDto::max_agents),
      json::Member("active_agents", &DaemonInfoDto::active_agents), json::Member("pid", &DaemonInfoDto::pid),
      json::Member("instance_id", &DaemonInfoDto::instance_id),
      json::Member("supported_vendors", &DaemonInfoDto::supported_vendors),
      json::Member("vendor_models", &DaemonInfoDto::vendor_models),
      json::Member("credential", &DaemonInfoDto::credential), json::Member("profile", &DaemonInfoDto::profile),
      json::Member("vendor_models_by_account", &DaemonInfoDto::vendor_models_by_account),
      json::Member("user_subject", &DaemonInfoDto::user_subject),
      json::Member("headless_vendors", &DaemonInfoDto::headless_vendors));
};

struct UsageLimitOptionDto {
  int32_t index = 0;  // 1 to 9, as shown
  std::string label;

  bool operator==(const UsageLimitOptionDto&) const = default;
  static constexpr auto kJson = json::Record("UsageLimitOptionDto", json::Member("index", &UsageLimitOptionDto::index),
                                             json::Member("label", &UsageLimitOptionDto::label));
};

// A usage-limit notice on an agent's screen. Equal notices have equal texts
// (compared exactly) and equal options in the same order.
struct UsageLimitNoticeDto {
  std::string kind;  // "blocked"
  std::string summary;
  std::string prompt;
  std::vector<UsageLimitOptionDto> options;

  bool operator==(const UsageLimitNoticeDto&) const = default;
  size_t Hash() const;
  static constexpr auto kJson = json::Record(
      "UsageLimitNoticeDto", json::Member("kind", &UsageLimitNoticeDto::kind),
      json::Member("summary", &UsageLimitNoticeDto::summary), json::Member("prompt", &UsageLimitNoticeDto::prompt),
      json::Member("options", &UsageLimitNoticeDto::options));
};

// One agent row: a hosted agent, an agent known from the resume ledger, or
// an attached terminal session.
struct AgentStatusDto {
  std::string id;
  std::string kind;    // "agent", "review", "review-flow" or "attached"
  std::string vendor;
  std::optional<std::string> repo_path;
  std::string status;  // "Starting", "Running", "Completed", "Failed", "Resuming", "Interrupted"
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::optional<std::string> requester;
  json::UtcDateTime created_at;
  std::optional<std::string> model;
  std::optional<std::string> requester_display;
  std::optional<bool> has_terminal;
  std::optional<std::string> title;
  std::optional<std::string> transcript_path;
  std::optional<std::string> worktree_path;
  std::optional<std::string> work_location;  // "borrowed" or "owned"
  std::optional<std::string> borrowed_from;
  std::optional<std::string> session_id;
  std::optional<std::string> branch;
  std::optional<bool> awaiting_input;
  std::optional<std::string> transcript_format;  // "envelopes" or "vendor"
  std::optional<int32_t> live_subagents;
  std::optional<UsageLimitNoticeDto> usage_limit;
  std::optional<TerminalDialogDto> terminal_dialog;
  std::optional<std::string> interruption;
  std::optional<json::UtcDateTime> working_since;
  std::optional<std::string> account_directory;
  std::optional<std::string> account_id;
  std::optional<std::string> account_label;
  std::optional<bool> turn_attested;
  std::optional<bool> is_private;
  std::optional<bool> launch_prompt_unconfirmed;

  bool operator==(const AgentStatusDto&) const = default;
  static constexpr auto kJson = json::Record(
      "AgentStatusDto", json::Member("id", &AgentStatusDto::id), json::Member("kind", &AgentStatusDto::kind),
      json::Member("vendor", &AgentStatusDto::vendor), json::Member("repo_path", &AgentStatusDto::repo_path),
      json::Member("status", &AgentStatusDto::status), json::Member("flow_run_id", &AgentStatusDto::flow_run_id),
      json::Member("flow_role", &AgentStatusDto::flow_role), json::Member("requester", &AgentStatusDto::requester),
      json::Member("created_at", &AgentStatusDto::created_at), json::Member("model", &AgentStatusDto::model),
      json::Member("requester_display", &AgentStatusDto::requester_display),
      json::Member("has_terminal", &AgentStatusDto::has_terminal), json::Member("title", &AgentStatusDto::title),
      json::Member("transcript_path", &AgentStatusDto::transcript_path),
      json::Member("worktree_path", &AgentStatusDto::worktree_path),
      json::Member("work_location", &AgentStatusDto::work_location),
      json::Member("borrowed_from", &AgentStatusDto::borrowed_from),
      json::Member("session_id", &AgentStatusDto::session_id), json::Member("branch", &AgentStatusDto::branch),
      json::Member("awaiting_input", &AgentStatusDto::awaiting_input),
      json::Member("transcript_format", &AgentStatusDto::transcript_format),
      json::Member("live_subagents", &AgentStatusDto::live_subagents),
      json::Member("usage_limit", &AgentStatusDto::usage_limit),
      json::Member("terminal_dialog", &AgentStatusDto::terminal_dialog),
      json::Member("interruption", &AgentStatusDto::interruption),
      json::Member("working_since", &AgentStatusDto::working_since),
      json::Member("account_directory", &AgentStatusDto::account_directory),
      json::Member("account_id", &AgentStatusDto::account_id),
      json::Member("account_label", &AgentStatusDto::account_label),
      json::Member("turn_attested", &AgentStatusDto::turn_attested),
      json::Member("is_private", &AgentStatusDto::is_private),
      json::Member("launch_prompt_unconfirmed", &AgentStatusDto::launch_prompt_unconfirmed));
};

// A launch admitted but not yet in the agent table.
struct PendingLaunchDto {
  std::string id;
  std::string vendor;  // empty while not yet known
  std::optional<std::string> repo_path;
  std::optional<std::string> title;
  json::UtcDateTime created_at;
  std::optional<std::string> stage;
  std::optional<std::string> kind;

  bool operator==(const PendingLaunchDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PendingLaunchDto", json::Member("id", &PendingLaunchDto::id), json::Member("vendor", &PendingLaunchDto::vendor),
      json::Member("repo_path", &PendingLaunchDto::repo_path), json::Member("title", &PendingLaunchDto::title),
      json::Member("created_at", &PendingLaunchDto::created_at), json::Member("stage", &PendingLaunchDto::stage),
      json::Member("kind", &PendingLaunchDto::kind));
};

struct ExperimentalFeatureStatusDto {
  std::string id;
  bool resolved_saved = false;
  bool active = false;
  int64_t generation = 0;
  bool server_acknowledged = false;
  std::optional<std::string> reason;
  std::optional<bool> registration_failed;
  std::optional<bool> resolved_on;

  bool operator==(const ExperimentalFeatureStatusDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ExperimentalFeatureStatusDto", json::Member("id", &ExperimentalFeatureStatusDto::id),
      json::Member("resolved_saved", &ExperimentalFeatureStatusDto::resolved_saved),
      json::Member("active", &ExperimentalFeatureStatusDto::active),
      json::Member("generation", &ExperimentalFeatureStatusDto::generation),
      json::Member("server_acknowledged", &ExperimentalFeatureStatusDto::server_acknowledged),
      json::Member("reason", &ExperimentalFeatureStatusDto::reason),
      json::Member("registration_failed", &ExperimentalFeatureStatusDto::registration_failed),
      json::Member("resolved_on", &ExperimentalFeatureStatusDto::resolved_on));
};

struct DaemonStatusDto {
  DaemonInfoDto daemon;
  std::vector<AgentStatusDto> agents;
  std::optional<std::vector<PendingLaunchDto>> pending;
  std::optional<bool> busy;
  std::optional<std::vector<ExperimentalFeatureStatusDto>> experimental;

  bool operator==(const DaemonStatusDto&) const = default;
  static constexpr auto kJson = json::Record(
      "DaemonStatusDto", json::Member("daemon", &DaemonStatusDto::daemon),
      json::Member("agents", &DaemonStatusDto::agents), json::Member("pending", &DaemonStatusDto::pending),
      json::Member("busy", &DaemonStatusDto::busy), json::Member("experimental", &DaemonStatusDto::experimental));
};

}  // namespace drav
