#pragma once

// The subagents a Grok CLI session announces on its own log (updates.jsonl):
// a "subagent_spawned" update opens a child session with a log of its own, a
// "subagent_finished" update closes it. GrokSubagents reads these
// announcements; a GrokSubagentTracker keeps, per recorded parent, what is
// known of each child and what the subagent scan has done with it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drav {

struct GrokSubagentEvent {
  // The child session's id exactly as written (a GUID text).
  std::string child_session_id;
  std::optional<std::string> subagent_type;
  // False for "subagent_spawned", true for "subagent_finished".
  bool finished = false;

  bool operator==(const GrokSubagentEvent&) const = default;
  // GrokSubagentEvent { ChildSessionId = ..., SubagentType = ..., Finished = True }
  std::string ToString() const;
};

struct GrokSubagents {
  // The announcement a log line makes, if any. A line without "subagent_"
  // is passed over without parsing.
  static std::optional<GrokSubagentEvent> ReadLine(std::string_view line);
  // One event per announcing line, in line order.
  static std::vector<GrokSubagentEvent> Read(const std::vector<std::string>& lines);
  // The child session id with every "-" removed (case kept): the agent id
  // the child is reported and recorded under.
  static std::string AgentId(std::string_view child_session_id);
};

// One per recorded parent; its scans run one after another. Nothing is ever
// removed.
class GrokSubagentTracker {
 public:
  using Child = std::pair<std::string, std::optional<std::string>>;

  void Observe(const std::vector<GrokSubagentEvent>& events);

  // Snapshots in first-seen order.
  std::vector<Child> AwaitingStart() const;
  std::vector<Child> Active() const;
  std::vector<Child> AwaitingStop() const;

  // Written by the scan.
  std::set<std::string> started_children;
  std::set<std::string> stopped_children;
  bool seeded = false;

  const std::vector<Child>& known_children() const { return known_; }
  const std::set<std::string>& finished_children() const { return finished_; }

 private:
  std::vector<Child> known_;
  std::map<std::string, size_t> index_;
  std::set<std::string> finished_;
};

}  // namespace drav
