#pragma once

// The variables that tell a hosted agent's child, and the hooks and tools it
// runs, which agent it is, which daemon run started it (the orphan scan finds
// leftovers by these) and where the team server and the daemon's permission
// bridge are.
//
// One rule for a value that is missing or blank: its variable is absent from
// the child's environment, also when the daemon's own environment carries one.
// An inherited value would name another agent, daemon run or bridge, and a
// hook handed "" where it expects a URL calls nowhere.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drav {

struct AgentEnvironment {
  std::optional<std::string> agent_id;           // DRAV_AGENT_ID
  std::optional<std::string> daemon_id;          // DRAV_DAEMON_ID
  std::optional<std::string> daemon_epoch;       // DRAV_DAEMON_EPOCH
  std::optional<std::string> server_url;         // DRAV_URL
  std::optional<std::string> daemon_bridge_url;  // DRAV_DAEMON_URL

  bool operator==(const AgentEnvironment&) const = default;

  // The variables whose value is given and not blank, in the order above;
  // a value is passed on as it is.
  std::vector<std::pair<std::string, std::string>> Variables() const;
  // The names of the others: what a child started over a copy of our own
  // environment must have taken out.
  std::vector<std::string> Unset() const;
  // Takes all five names out of `environment`, then sets Variables().
  void ApplyTo(std::map<std::string, std::string>& environment) const;
};

}  // namespace drav
