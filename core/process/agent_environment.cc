/*
 * Splits an agent's optional values into variables to set and names to remove. Variables and Unset
 * apply opposite outcomes of one blank test to the same table, so a name lands in exactly one of
 * them, and ApplyTo rewrites a map accordingly.
 */
#include "core/process/agent_environment.h"

#include <array>
#include <string_view>

#include "core/base/ascii_text.h"
#include "core/process/process_identity.h"

namespace drav {

namespace {

using NamedValue = std::pair<std::string_view, const std::optional<std::string>*>;

// The entries point into `environment`, so the table must not outlive it.
std::array<NamedValue, 5> NamedValues(const AgentEnvironment& environment) {
  return {NamedValue{kAgentIdMarker, &environment.agent_id}, NamedValue{kDaemonIdMarker, &environment.daemon_id},
          NamedValue{kDaemonEpochMarker, &environment.daemon_epoch}, NamedValue{"DRAV_URL", &environment.server_url},
          NamedValue{"DRAV_DAEMON_URL", &environment.daemon_bridge_url}};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> AgentEnvironment::Variables() const {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& [name, value] : NamedValues(*this)) {
    if (!IsBlankOrMissing(*value)) variables.emplace_back(name, **value);
  }
  return variables;
}

std::vector<std::string> AgentEnvironment::Unset() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : NamedValues(*this)) {
    if (IsBlankOrMissing(*value)) names.emplace_back(name);
  }
  return names;
}

void AgentEnvironment::ApplyTo(std::map<std::string, std::string>& environment) const {
  // Must run before the values are set: a blank server_url yields no variable, so an inherited
  // DRAV_URL would otherwise survive.
  for (const auto& [name, value] : NamedValues(*this)) environment.erase(std::string(name));
  for (auto& [name, value] : Variables()) environment[name] = std::move(value);
}

}  // namespace drav
