#pragma once

// What the daemon reports about its agents: registration and the server's
// answer, status changes, leaving, failed launches, the end of a session,
// the agent-run events posted over HTTP, terminal output, the dialog on an
// agent's screen and the slash commands it offers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/agent_lifecycle_records.h"
#include "core/json/json.h"

namespace drav {

// The registration of one agent. A hosted agent leaves the continuation,
// resume and attach members out; an attached agent carries the last three.
struct AgentRegistered {
  std::string agent_id;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> repo_path;
  std::optional<std::string> sandbox_policy;
  std::optional<std::string> approval_policy;
  std::optional<std::string> permission_preset;
  // "pty", "app-server" or "mod" (an attached agent).
  std::optional<std::string> runtime_transport;
  std::optional<std::string> title;
  bool title_derived = false;
  // Read together from the one count source; both null without one.
  std::optional<int32_t> active_count;
  std::optional<int64_t> active_count_version;
  std::optional<std::string> vendor;
  std::optional<std::string> continues_agent_id;
  std::optional<std::string> account_directory;
  std::optional<std::string> account_id;
  std::optional<std::string> account_label;
  std::optional<std::string> resumed_session_id;
  bool resume_first_announce = false;
  std::optional<std::string> session_id;
  std::optional<std::string> process_key;
  std::optional<std::string> replaces_agent_id;

  bool operator==(const AgentRegistered&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "AgentRegistered", json::Member("agent_id", &AgentRegistered::agent_id),
      json::Member("prompt", &AgentRegistered::prompt), json::Member("model", &AgentRegistered::model),
      json::Member("effort", &AgentRegistered::effort), json::Member("repo_path", &AgentRegistered::repo_path),
      json::Member("sandbox_policy", &AgentRegistered::sandbox_policy),
      json::Member("approval_policy", &AgentRegistered::approval_policy),
      json::Member("permission_preset", &AgentRegistered::permission_preset),
      json::Member("runtime_transport", &AgentRegistered::runtime_transport),
      json::Member("title", &AgentRegistered::title), json::Member("title_derived", &AgentRegistered::title_derived),
      json::Member("active_count", &AgentRegistered::active_count),
      json::Member("active_count_version", &AgentRegistered::active_count_version),
      json::Member("vendor", &AgentRegistered::vendor),
      json::Member("continues_agent_id", &AgentRegistered::continues_agent_id).OmitWhenNull(),
      json::Member("account_directory", &AgentRegistered::account_directory),
      json::Member("account_id", &AgentRegistered::account_id),
      json::Member("account_label", &AgentRegistered::account_label),
      json::Member("resumed_session_id", &AgentRegistered::resumed_session_id).OmitWhenNull(),
      json::Member("resume_first_announce", &AgentRegistered::resume_first_announce).OmitWhenDefault(),
      json::Member("session_id", &AgentRegistered::session_id).OmitWhenNull(),
      json::Member("process_key", &AgentRegistered::process_key).OmitWhenNull(),
      json::Member("replaces_agent_id", &AgentRegistered::replaces_agent_id).OmitWhenNull());
};

// The server's answer to an acknowledged registration.
struct AgentRegisteredResponse {
  bool registered = false;
  std::optional<std::string> refused_reason;
  // Never on the wire: every answer read from the server is answered; only
  // Unanswered() is not.
  bool answered = true;

  // The server refuses this connection rather than the agent (exact match).
  bool RefusesConnection() const {
    return !registered && (refused_reason == "not_a_daemon" || refused_reason == "connection_vanished");
  }
  // The answer a private agent gets without any call.
  static AgentRegisteredResponse Accepted() { return {.registered = true}; }
  // Stands in when the server only offers the unacknowledged registration.
  static AgentRegisteredResponse Unanswered() { return {.registered = true, .answered = false}; }

  bool operator==(const AgentRegisteredResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "AgentRegisteredResponse", json::Member("registered", &AgentRegisteredResponse::registered),
      json::Member("refused_reason", &AgentRegisteredResponse::refused_reason),
      json::Member("answered", &AgentRegisteredResponse::answered).Ignored());
};

struct AgentStatusChanged {
  std::string agent_id;
  std::string status;  // "Starting", "Running", "Completed" or "Failed"
  std::optional<std::string> session_id;

  bool operator==(const AgentStatusChanged&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "AgentStatusChanged", json::Member("agent_id", &AgentStatusChanged::agent_id),
      json::Member("status", &AgentStatusChanged::status), json::Member("session_id", &AgentStatusChanged::session_id));
};

struct AgentUnregistered {
  std::string agent_id;
  std::optional<int32_t> active_count;
  std::optional<int64_t> active_count_version;
  std::optional<std::string> stop_reason;  // see AgentStopReason
  // Set only when clean-up tried to remove the agent's own worktree.
  std::optional<bool> worktree_removed;

  bool operator==(const AgentUnregistered&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "AgentUnregistered", json::Member("agent_id", &AgentUnregistered::agent_id),
      json::Member("active_count", &AgentUnregistered::active_count),
      json::Member("active_count_version", &AgentUnregistered::active_count_version),
      json::Member("stop_reason", &AgentUnregistered::stop_reason),
      json::Member("worktree_removed", &AgentUnregistered::worktree_removed));
};

// The stop reason an agent leaves with: the reap verdict's code (its text up
// to the first ':', trimmed) when that is not empty, else the recorded stop
// code, else the end reason; a plain exit ("agent_exited" or nothing) gives
// none.
std::optional<std::string> AgentStopReason(std::optional<std::string_view> reap_verdict,
                                           std::optional<std::string_view> stop_code,
                                           std::optional<std::string_view> end_reason);

struct LaunchFailed {
  std::string agent_id;
  // A reason code, optionally followed by ": " and an explanation.
  std::string reason;

  bool operator==(const LaunchFailed&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "LaunchFailed", json::Member("agent_id", &LaunchFailed::agent_id), json::Member("reason", &LaunchFailed::reason));
};

// The reason for an agent whose process ended during start-up. The
// terminal's last text is not used: it can show keys and tokens, and it goes
// out only once it has been redacted.
std::string EarlyExitLaunchFailureReason(std::optional<int32_t> exit_code);

struct EndAgentSessionResult {
  bool generate_whats_done = false;
  std::optional<std::string> session_id;

  bool operator==(const EndAgentSessionResult&) const = default;
  static constexpr auto kJson = json::Record(
      "EndAgentSessionResult", json::Member("generate_whats_done", &EndAgentSessionResult::generate_whats_done),
      json::Member("session_id", &EndAgentSessionResult::session_id));
};

struct AgentRunStarted {
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> repo_path;
  std::optional<std::string> worktree_path;
  // Declared non-null but read as null when absent, so kept optional.
  std::optional<std::string> vendor;

  bool operator==(const AgentRunStarted&) const = default;
  static constexpr auto kJson = json::Record(
      "AgentRunStarted", json::Member("prompt", &AgentRunStarted::prompt),
      json::Member("model", &AgentRunStarted::model), json::Member("effort", &AgentRunStarted::effort),
      json::Member("repo_path", &AgentRunStarted::repo_path),
      json::Member("worktree_path", &AgentRunStarted::worktree_path), json::Member("vendor", &AgentRunStarted::vendor));
};

struct AgentRunStopped {
  // "user", "failed", "exited", or a shutdown-time report's reason.
  std::optional<std::string> reason;
  std::optional<int32_t> exit_code;
  std::optional<std::string> daemon_instance_id;

  bool operator==(const AgentRunStopped&) const = default;
  static constexpr auto kJson = json::Record(
      "AgentRunStopped", json::Member("reason", &AgentRunStopped::reason),
      json::Member("exit_code", &AgentRunStopped::exit_code),
      json::Member("daemon_instance_id", &AgentRunStopped::daemon_instance_id));
};

struct AgentRunHeartbeat {
  std::optional<std::string> session_id;

  bool operator==(const AgentRunHeartbeat&) const = default;
  static constexpr auto kJson =
      json::Record("AgentRunHeartbeat", json::Member("session_id", &AgentRunHeartbeat::session_id));
};

// The HTTP body of an agent-run event: {"event_type":"<record>","data":{...}},
// compact, under the context options.
Result<std::string> WriteRunEvent(const AgentRunStarted& event);
Result<std::string> WriteRunEvent(const AgentRunStopped& event);
Result<std::string> WriteRunEvent(const AgentRunHeartbeat& event);

// One chunk of an agent's terminal output. The base64 text is a plain
// string: the hub writes it unchanged, the context escapes its '+'.
struct TerminalOutput {
  std::string agent_id;
  std::string base64_data;

  bool operator==(const TerminalOutput&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("TerminalOutput", json::Member("agent_id", &TerminalOutput::agent_id),
                        json::Member("base64_data", &TerminalOutput::base64_data));
};

struct ReportAgentTerminalDialogArgs {
  std::string agent_id;
  std::optional<TerminalDialogDto> dialog;  // null: the screen shows none now

  bool operator==(const ReportAgentTerminalDialogArgs&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("ReportAgentTerminalDialogArgs", json::Member("agent_id", &ReportAgentTerminalDialogArgs::agent_id),
                        json::Member("dialog", &ReportAgentTerminalDialogArgs::dialog));
};

struct ReportAgentCommandsArgs {
  std::string agent_id;
  std::vector<HostedAgentCommand> commands;

  bool operator==(const ReportAgentCommandsArgs&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("ReportAgentCommandsArgs", json::Member("agent_id", &ReportAgentCommandsArgs::agent_id),
                        json::Member("commands", &ReportAgentCommandsArgs::commands));
};

}  // namespace drav
