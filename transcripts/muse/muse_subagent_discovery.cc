/*
 * Finds the child sessions of a parent log and works out what to call them and how many results
 * each gave. One walk over the parent's log feeds both resolvers: each gathers facts by spawn id
 * while the lines go by, then joins them to child ids once the walk is over. Child ids pass
 * through one canonical form, which lets an id from the log match a folder name in LabelFor.
 * Nothing is kept between calls.
 */
#include "transcripts/muse/muse_subagent_discovery.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using Ext = JsonElementExtensions;

std::optional<std::string> NonEmptyStr(const JsonNode& object, std::string_view name) {
  std::optional<std::string> value = Ext::Str(object, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Calls `visit` with the "payload" object of every line of the parent's log
// holding one of `triggers`; lines that are not JSON objects with an object
// "payload" are skipped, and a read failure ends the walk.
void ForEachMusePayload(const std::string& path, std::initializer_list<std::string_view> triggers,
                        const std::function<void(const JsonNode&)>& visit) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return;
  while (std::optional<std::string> line = reader->Next()) {
    // A plain text search, so that most parsing is spared. It also passes lines that hold the text
    // in some other place, such as inside a message, so each visitor still has to check the "kind"
    // itself.
    if (std::none_of(triggers.begin(), triggers.end(),
                     [&](std::string_view trigger) { return line->find(trigger) != std::string::npos; })) {
      continue;
    }
    auto document = JsonDocument::View(*line);
    if (!document) continue;
    const std::optional<JsonNode> payload = Ext::Obj(document->Root(), "payload");
    if (payload) visit(*payload);
  }
}

}  // namespace

// Goes through the bare digits, so two notations of one UUID end as the same map key.
std::optional<std::string> MuseSubagentDiscovery::Canonical(std::string_view text) {
  const std::optional<std::string> digits = GuidDigitsLenient(text);
  if (!digits) return std::nullopt;
  return HyphenatedGuid(*digits);
}

// The agent id is empty when the child id is no UUID, which is why LabelFor builds its last label
// by hand.
MuseChildLabel MuseSubagentDiscovery::Label(std::string_view child_id, std::string agent_type) {
  return MuseChildLabel{.child_session_id = std::string(child_id),
                        .agent_id = GuidDigitsLenient(child_id).value_or(std::string()),
                        .agent_type = std::move(agent_type)};
}

std::vector<std::string> MuseSubagentDiscovery::EnumerateChildLogs(const std::string& parent_log_path) {
  std::vector<std::string> logs;
  const fs::path folder = fs::path(parent_log_path).parent_path();
  // A bare file name has no parent path; without this return the search would go to "subagent"
  // under the working directory.
  if (folder.empty()) return logs;
  const fs::path children = folder / "subagent";
  std::error_code error;
  if (!fs::is_directory(children, error)) return logs;
  fs::directory_iterator it(children, error);
  // The error-code forms keep a failed listing from throwing. Each entry has an error code of its
  // own, so one unreadable entry is skipped and the walk goes on.
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || !GuidDigitsLenient(it->path().filename().string())) continue;
    const fs::path log = it->path() / "session.jsonl";
    if (fs::is_regular_file(log, kind_error)) logs.push_back(log.string());
  }
  // Directory order is unspecified; sorting makes the result the same on each call.
  std::sort(logs.begin(), logs.end());
  return logs;
}

// Reminder labels are stored during the walk, while spawns and bindings are only collected.
// Joining them afterwards lets a binding line stand before its spawn line, and lets a bound label
// replace a reminder's label for the same child wherever the two lines stand.
std::map<std::string, MuseChildLabel> MuseSubagentDiscovery::ResolveChildLabels(const std::string& parent_log_path) {
  struct Spawn {
    std::string role;
    std::string agent_path;
  };
  std::map<std::string, Spawn> spawns;
  std::vector<std::pair<std::string, std::string>> bindings;
  std::map<std::string, MuseChildLabel> labels;
  ForEachMusePayload(
      parent_log_path, {"spawn_accepted", "child_session_bound", "memory_reminder_child_session_linked"},
      [&](const JsonNode& payload) {
        // A reminder sits under "event", the spawn records under "record"; the return keeps a
        // reminder line from being read as both.
        if (const std::optional<JsonNode> event = Ext::Obj(payload, "event");
            event && Ext::Str(*event, "kind") == "memory_reminder_child_session_linked") {
          const std::optional<std::string> child = Canonical(Ext::Str(*event, "child_session_id").value_or(""));
          const std::optional<std::string> type = NonEmptyStr(*event, "reminder_agent_id");
          if (child && type) labels.insert_or_assign(*child, Label(*child, *type));
          return;
        }
        const std::optional<JsonNode> record = Ext::Obj(payload, "record");
        if (!record) return;
        const std::optional<std::string> kind = Ext::Str(*record, "kind");
        const std::optional<std::string> spawn = NonEmptyStr(*record, "subagent_id");
        if (!spawn) return;
        if (kind == "spawn_accepted") {
          spawns.insert_or_assign(
              *spawn, Spawn{Ext::Str(*record, "role").value_or(""), Ext::Str(*record, "agent_path").value_or("")});
        } else if (kind == "child_session_bound") {
          if (auto child = Canonical(Ext::Str(*record, "child_session_id").value_or(""))) {
            bindings.emplace_back(*spawn, std::move(*child));
          }
        }
      });
  // Bindings are kept in log order, so for a child bound twice the last one gives the label. A
  // spawn with role "reviewer" gives "reviewer"; with a blank role and path "a/b" it gives "a/b";
  // a binding without a spawn line stays "worker".
  for (const auto& [spawn, child] : bindings) {
    std::string type = "worker";
    if (const auto found = spawns.find(spawn); found != spawns.end()) {
      if (!IsBlankText(found->second.role)) {
        type = found->second.role;
      } else if (!IsBlankText(found->second.agent_path)) {
        type = found->second.agent_path;
      }
    }
    labels.insert_or_assign(child, Label(child, std::move(type)));
  }
  return labels;
}

// Results name the spawn, not the child, so they are counted by spawn id and moved to the child id
// at the end; a result may therefore come before its binding line. The triggers include the
// quotation marks, so a longer word that contains one does not cause a parse.
std::map<std::string, int> MuseSubagentDiscovery::ResolveResultReadyCounts(const std::string& parent_log_path) {
  std::map<std::string, int> results;
  std::map<std::string, std::string> children;
  ForEachMusePayload(parent_log_path, {"\"result_ready\"", "\"child_session_bound\""}, [&](const JsonNode& payload) {
    const std::optional<JsonNode> record = Ext::Obj(payload, "record");
    if (!record) return;
    const std::optional<std::string> spawn = NonEmptyStr(*record, "subagent_id");
    if (!spawn) return;
    const std::optional<std::string> kind = Ext::Str(*record, "kind");
    if (kind == "result_ready") {
      ++results[*spawn];
    } else if (kind == "child_session_bound") {
      if (auto child = Canonical(Ext::Str(*record, "child_session_id").value_or(""))) {
        children.insert_or_assign(*spawn, std::move(*child));
      }
    }
  });
  std::map<std::string, int> counts;
  for (const auto& [spawn, count] : results) {
    if (const auto child = children.find(spawn); child != children.end()) counts[child->second] = count;
  }
  return counts;
}

MuseChildLabel MuseSubagentDiscovery::LabelFor(std::string_view child_name,
                                               const std::map<std::string, MuseChildLabel>& labels) {
  if (const std::optional<std::string> canonical = Canonical(child_name)) {
    if (const auto found = labels.find(*canonical); found != labels.end()) return found->second;
    return Label(*canonical, "subagent");
  }
  std::string kept;
  // Hyphens, dots and bytes outside ASCII are dropped: "tmp-7.x" becomes "tmp7x". A name with no
  // letter or digit gives empty ids.
  for (const char c : child_name) {
    if (IsAsciiLetter(c) || IsAsciiDigit(c)) kept.push_back(c);
  }
  return MuseChildLabel{.child_session_id = kept, .agent_id = kept, .agent_type = "subagent"};
}

}  // namespace drav
