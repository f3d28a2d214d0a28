#pragma once

// The subagents of a Muse session: each runs as a child session whose log
// lies at subagent/<child uuid>/session.jsonl beside the parent's log, and
// the parent's log records the spawn, its binding to the child session and
// each result the child delivers. Every call reads the parent's log afresh
// from its start; a missing or unreadable file gives empty results, and a
// line is parsed only when it holds one of the texts its reader looks for.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct MuseChildLabel {
  // Lower-case 8-4-4-4-12.
  std::string child_session_id;
  // The same id as 32 lower-case digits: the child's agent id.
  std::string agent_id;
  std::string agent_type;

  bool operator==(const MuseChildLabel&) const = default;
};

struct MuseSubagentDiscovery {
  // The lower-case 8-4-4-4-12 form of a UUID in any of its usual notations
  // (surrounding white space allowed); none for other text.
  static std::optional<std::string> Canonical(std::string_view text);
  // `child_id` must be a UUID text; it is kept as given.
  static MuseChildLabel Label(std::string_view child_id, std::string agent_type);
  // The session.jsonl of every child folder (named by a UUID) under
  // "subagent" beside the parent's log, sorted by path. A listing failure
  // keeps what was found before it.
  static std::vector<std::string> EnumerateChildLogs(const std::string& parent_log_path);
  // Canonical child id to its label: a bound spawn's role (or agent path,
  // else "worker") wins over a reminder's agent id; later lines win.
  static std::map<std::string, MuseChildLabel> ResolveChildLabels(const std::string& parent_log_path);
  // Canonical child id to the results its spawn delivered; results of a
  // spawn never bound to a child are dropped.
  static std::map<std::string, int> ResolveResultReadyCounts(const std::string& parent_log_path);
  // The label of a child folder's name: the resolved one, else a
  // "subagent" label of its UUID, else of the name's ASCII letters and
  // digits.
  static MuseChildLabel LabelFor(std::string_view child_name, const std::map<std::string, MuseChildLabel>& labels);
};

}  // namespace drav
