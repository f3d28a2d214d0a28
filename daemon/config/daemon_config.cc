/*
 * Answers questions about the start-up records: whether they are usable, whether a repository path
 * is allowed, and what the profile context forbids or switches. Each answer is worked out from the
 * records on every call. The methods that need the profile context or the config root test
 * has_value first, because reading a Required member before start-up sets it throws.
 */
#include "daemon/config/daemon_config.h"

#include "core/config/local_endpoints.h"
#include "core/config/server_uri.h"
#include "core/http/drav_binary_command.h"
#include "core/base/ascii_text.h"
#include "core/policy/repo_path_pattern.h"

namespace drav {

DaemonConfig::DaemonConfig() : live_(std::make_unique<LiveSettings>()) {
  paths.drav_cli_path = DravBinaryCommand::ResolveCliSibling();
}

std::vector<std::string> DaemonConfig::Validate() const {
  std::vector<std::string> errors;
  // The URL tests form one chain, so a bad URL yields one error, while the agent limit and the
  // worktree root are tested whatever the URL gave.
  if (TrimAscii(hub.server_url).empty()) {
    errors.emplace_back("ServerUrl is required");
  } else if (ServerUri::HasSpaceOrControl(hub.server_url)) {
    errors.push_back("ServerUrl must not contain spaces or control characters, got: " +
                     UnusableUrlDiagnostic::Sanitize(hub.server_url));
  } else if (auto uri = ServerUri::Parse(hub.server_url); !uri || (uri->scheme != "http" && uri->scheme != "https")) {
    errors.push_back("ServerUrl must be a valid http/https URL, got: " + UnusableUrlDiagnostic::Sanitize(hub.server_url));
  }
  if (live_->MaxConcurrentAgents() < 0) errors.emplace_back("MaxConcurrentAgents must be 0 (unlimited) or a positive number");
  if (TrimAscii(paths.worktree_root).empty()) errors.emplace_back("WorktreeRoot is required");
  return errors;
}

bool DaemonConfig::IsRepoAllowed(std::string_view path) const {
  // An empty list allows every path; otherwise one matching pattern is enough.
  if (agents.allowed_repos.empty()) return true;
  for (const std::string& pattern : agents.allowed_repos) {
    if (RepoPathPattern::Matches(pattern, path)) return true;
  }
  return false;
}

std::optional<std::string> DaemonConfig::DestinationRefusal() const {
  if (!start.profiles.has_value()) return std::nullopt;
  return LocalDestination::Refusal(hub.server_url, start.profiles->resolved.endpoint);
}

bool DaemonConfig::UpdateCheckOff() const {
  if (!start.profiles.has_value()) return false;
  const std::optional<Profile> effective = start.profiles->Effective();
  // With no effective profile the check stays on; only a profile whose update_check is false turns
  // it off.
  return effective && !effective->update_check;
}

ExperimentalSettingsRead DaemonConfig::ReadExperimentalSettings() const {
  if (!start.profiles.has_value() || !paths.config_root.has_value()) return ExperimentalSettingsRead::Empty();
  const std::string profile_name = start.profiles->Name();
  if (profile_name.empty()) return ExperimentalSettingsRead::Empty();
  return ExperimentalSettingsStore(*paths.config_root).Load(profile_name);
}

}  // namespace drav
