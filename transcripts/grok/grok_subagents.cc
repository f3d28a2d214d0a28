#include "transcripts/grok/grok_subagents.h"

#include "core/base/guid_text.h"
#include "core/harness/grok/grok_protocol_names.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

std::string GrokSubagentEvent::ToString() const {
  return "GrokSubagentEvent { ChildSessionId = " + child_session_id + ", SubagentType = " + subagent_type.value_or("") +
         ", Finished = " + (finished ? "True" : "False") + " }";
}

std::optional<GrokSubagentEvent> GrokSubagents::ReadLine(std::string_view line) {
  using Ext = JsonElementExtensions;
  if (line.find("subagent_") == std::string_view::npos) return std::nullopt;
  auto document = JsonDocument::View(line);
  if (!document) return std::nullopt;
  const JsonMembers root(*document);
  const auto method = Ext::Str(root, "method");
  if (!method || !GrokProtocolNames::IsSessionUpdateMethod(*method)) return std::nullopt;
  const auto params = Ext::Obj(root, "params");
  if (!params) return std::nullopt;
  const auto update_node = Ext::Obj(*params, "update");
  if (!update_node) return std::nullopt;
  const JsonMembers update(*update_node);
  auto child = Ext::Str(update, "child_session_id");
  if (!child || child->empty() || !GuidDigitsLenient(*child)) return std::nullopt;
  const auto kind = Ext::Str(update, "sessionUpdate");
  if (kind != "subagent_spawned" && kind != "subagent_finished") return std::nullopt;
  return GrokSubagentEvent{std::move(*child), Ext::Str(update, "subagent_type"), kind == "subagent_finished"};
}

std::vector<GrokSubagentEvent> GrokSubagents::Read(const std::vector<std::string>& lines) {
  std::vector<GrokSubagentEvent> events;
  for (const std::string& line : lines) {
    if (auto event = ReadLine(line)) events.push_back(std::move(*event));
  }
  return events;
}

std::string GrokSubagents::AgentId(std::string_view child_session_id) {
  std::string id;
  id.reserve(child_session_id.size());
  for (char c : child_session_id) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

void GrokSubagentTracker::Observe(const std::vector<GrokSubagentEvent>& events) {
  for (const GrokSubagentEvent& event : events) {
    auto [at, inserted] = index_.try_emplace(event.child_session_id, known_.size());
    if (inserted) {
      known_.emplace_back(event.child_session_id, event.subagent_type);
    } else if (!known_[at->second].second) {
      known_[at->second].second = event.subagent_type;
    }
    if (event.finished) finished_.insert(event.child_session_id);
  }
}

std::vector<GrokSubagentTracker::Child> GrokSubagentTracker::AwaitingStart() const {
  std::vector<Child> children;
  for (const Child& child : known_) {
    if (!started_children.contains(child.first) && !stopped_children.contains(child.first)) children.push_back(child);
  }
  return children;
}

std::vector<GrokSubagentTracker::Child> GrokSubagentTracker::Active() const {
  std::vector<Child> children;
  for (const Child& child : known_) {
    if (started_children.contains(child.first) && !finished_.contains(child.first) &&
        !stopped_children.contains(child.first)) {
      children.push_back(child);
    }
  }
  return children;
}

std::vector<GrokSubagentTracker::Child> GrokSubagentTracker::AwaitingStop() const {
  std::vector<Child> children;
  for (const Child& child : known_) {
    if (started_children.contains(child.first) && finished_.contains(child.first) &&
        !stopped_children.contains(child.first)) {
      children.push_back(child);
    }
  }
  return children;
}

}  // namespace drav
