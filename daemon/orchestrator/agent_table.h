#pragma once

// The daemon's hosted agents by id, and the version of their status words.
// Every change (an agent published or gone, a status word set) moves the
// version and pulses the daemon's change signal, so the status report and
// the local status streams see it.
//
// Loop-only: the orchestrator and its pieces share one table on the loop.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_instance.h"

namespace drav {

class AgentTable {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;
  using Entries = std::map<std::string, AgentPtr>;

  // `changed` is pulsed on every change; it must outlive the table.
  explicit AgentTable(DaemonStatusNotifier& changed) : changed_(changed) {}
  AgentTable(const AgentTable&) = delete;
  AgentTable& operator=(const AgentTable&) = delete;

  // The one writer of an agent's status word.
  void SetStatus(AgentInstance& agent, std::string_view status);
  // The title resolved for the agent; a change is pulsed.
  void SetResolvedTitle(AgentInstance& agent, std::optional<std::string> title);
  // Puts the agent under its id; false, and nothing changes, when another
  // agent holds the id: its program would run on outside every stop and
  // clean-up that finds agents by id.
  bool Publish(const AgentPtr& agent);
  void Unpublish(const std::string& agent_id);

  AgentPtr Find(const std::string& agent_id) const;
  bool Contains(const std::string& agent_id) const { return agents_.contains(agent_id); }
  // In id order.
  std::vector<AgentPtr> Agents() const;
  const Entries& All() const { return agents_; }
  size_t Size() const { return agents_.size(); }
  // The agents "Starting" or "Running".
  int32_t ActiveCount() const;
  // (status version, active count), read together.
  std::pair<int64_t, int32_t> ActiveCountSnapshot() const { return {version_, ActiveCount()}; }
  // Whether a per-agent file stem names an agent in the table.
  bool IsLiveJournalStem(std::string_view stem) const;

 private:
  DaemonStatusNotifier& changed_;
  Entries agents_;
  int64_t version_ = 0;
};

}  // namespace drav
