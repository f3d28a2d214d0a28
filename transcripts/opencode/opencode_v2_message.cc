/*
 * Projects one flat message object into canonical events. Project checks the type, the id and the
 * creation time, in that order, then hands the object to User, Assistant or Shell. Those build
 * their events from one shared Created value and from ids derived from the message id. Tool and
 * Shell both fill an Events::SettledTool and leave the call and result events to AddSettled, so
 * both kinds of run take the same path out. A message with nothing to show gives an accepted,
 * empty result, which is kept apart from a rejection.
 */
#include "transcripts/opencode/opencode_v2_message.h"

#include <google/protobuf/struct.pb.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/opencode/opencode_message_events.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace opencode_v2 {
namespace {

using Ext = JsonElementExtensions;
using Events = OpenCodeMessageEvents;

// Accepted but without events: the answer for unknown types, missing ids and messages that have
// nothing to project yet.
std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

// Gives at most one event, so it carries the base time itself with no ticks added.
std::shared_ptr<const ProjectionResult> User(const JsonMembers& root, const std::string& id,
                                             const Events::Created& created) {
  auto text = Ext::Str(root, "text");
  if (!text || text->empty()) return Empty();
  auto message = Events::Stamped<schema::UserMessageReceived>(created, created.time);
  message->set_content(std::move(*text));
  std::vector<CanonicalEvent> events;
  events.push_back(Events::Event(std::move(message), TranscriptIds::OpenCode(id), created.time, created));
  return ProjectionResult::Of(std::move(events));
}

// The texts of the "text" blocks of `state.content`; none without an array.
std::optional<std::string> ContentText(const JsonMembers& state) {
  const auto content = Ext::Arr(state, "content");
  if (!content) return std::nullopt;
  return TranscriptText::JoinTextBlocks(*content, "text", "text");
}

// Appends a settled tool item's events to `events`. An item that lacks its id, name or state, or
// has not settled, succeeds and adds nothing. The one failure is input that does not convert, and
// Assistant then rejects the whole line, including events already gathered.
Result<void> Tool(const JsonMembers& item, const std::string& message_id, const Events::Created& created,
                  std::vector<CanonicalEvent>& events) {
  auto call_id = Ext::Str(item, "id");
  auto name = Ext::Str(item, "name");
  const auto state_node = Ext::Obj(item, "state");
  if (!call_id || !name || !state_node) return {};
  const JsonMembers state(*state_node);
  auto status = Ext::Str(state, "status");
  if (!status || (*status != "completed" && *status != "error")) return {};
  // Stays disengaged when there is no input object, so AddSettled receives a null pointer rather
  // than an empty argument set.
  std::optional<schema::OrderedStruct> arguments;
  if (auto input = Ext::Obj(state, "input")) {
    if (Result<void> read = ToolArguments::From(*input, arguments.emplace()); !read) return read.error();
  }
  Events::SettledTool settled;
  if (*status == "error") {
    if (auto error = Ext::Obj(state, "error")) settled.result = Ext::Str(*error, "message");
  }
  // A failed tool prefers its error message; without one it falls back to its text blocks, as a
  // completed tool does.
  if (!settled.result) settled.result = ContentText(state);
  if (*name == "subagent") {
    if (auto metadata = Ext::Obj(state, "metadata")) settled.child_session = Ext::Str(*metadata, "sessionID");
  }
  // Both ids are built from call_id, so they must come before the move that empties it.
  settled.call_event_id = TranscriptIds::OpenCodeCall(message_id, *call_id);
  settled.result_event_id = TranscriptIds::OpenCodeCallResult(message_id, *call_id);
  settled.call_id = std::move(*call_id);
  settled.tool_name = std::move(*name);
  settled.status = std::move(*status);
  Events::AddSettled(std::move(settled), arguments ? &*arguments : nullptr, created, events);
  return {};
}

std::shared_ptr<const ProjectionResult> Assistant(const JsonMembers& root, const std::string& id,
                                                  const Events::Created& created) {
  const auto content = Ext::Arr(root, "content");
  if (!content) return Empty();
  std::vector<CanonicalEvent> events;
  int32_t position = -1;
  for (const JsonNode& element : content->Items()) {
    // Advanced before any `continue`, so skipped items count too and an item's id does not depend
    // on what its neighbours hold. With an empty reasoning item followed by the text "hi", the
    // text has position 1 in its id but is event 0 and gets the base time.
    ++position;
    const JsonMembers item(element);
    const auto type = Ext::Str(item, "type");
    if (!type) continue;
    const json::DateTimeOffset at = Events::TimeAt(created, events.size());
    if (*type == "reasoning" || *type == "text") {
      auto text = Ext::Str(item, "text");
      if (!text || text->empty()) continue;
      CanonicalPayload payload;
      if (*type == "reasoning") {
        auto message = Events::Stamped<schema::AssistantThinkingGenerated>(created, at);
        message->set_content(std::move(*text));
        payload = std::move(message);
      } else {
        auto message = Events::Stamped<schema::AssistantTextGenerated>(created, at);
        message->set_content(std::move(*text));
        payload = std::move(message);
      }
      events.push_back(Events::Event(std::move(payload), TranscriptIds::OpenCodeContent(id, position), at, created));
    } else if (*type == "tool") {
      if (Result<void> added = Tool(item, id, created, events); !added) {
        return ProjectionResult::Reject(added.error().message);
      }
    }
  }
  // Usage needs a first event to ride on, so this return must come before AttachUsage.
  if (events.empty()) return Empty();
  std::optional<std::string> model;
  if (auto model_node = Ext::Obj(root, "model")) model = Ext::Str(*model_node, "id");
  Events::AttachUsage(events, Events::Usage(model, Ext::Obj(root, "tokens")));
  return ProjectionResult::Of(std::move(events));
}

std::shared_ptr<const ProjectionResult> Shell(const JsonMembers& root, const std::string& id,
                                              const Events::Created& created) {
  auto shell_id = Ext::Str(root, "shellID");
  const auto command = Ext::Str(root, "command");
  if (!shell_id || shell_id->empty() || !command) return Empty();
  const auto status = Ext::Str(root, "status");
  // An absent status differs from all three words as well, so it also ends here. An empty command,
  // by contrast, was let through above.
  if (status != "exited" && status != "timeout" && status != "killed") return Empty();
  schema::OrderedStruct arguments;
  ToolArguments::Wrap("command", std::string_view(*command), arguments);
  Events::SettledTool settled;
  // Success needs both an "exited" status and an exit code of 0. Exit code 3, a missing exit code,
  // a timeout and a kill all become "error".
  settled.status = status == "exited" && Ext::Num(root, "exit") == 0 ? "completed" : "error";
  if (auto output = Ext::Obj(root, "output")) settled.result = Ext::Str(*output, "output");
  settled.call_event_id = TranscriptIds::OpenCodeCall(id, *shell_id);
  settled.result_event_id = TranscriptIds::OpenCodeCallResult(id, *shell_id);
  settled.call_id = std::move(*shell_id);
  settled.tool_name = "shell";
  std::vector<CanonicalEvent> events;
  Events::AddSettled(std::move(settled), &arguments, created, events);
  return ProjectionResult::Of(std::move(events));
}

}  // namespace
}  // namespace opencode_v2

std::shared_ptr<const ProjectionResult> OpenCodeV2Message::Project(const JsonMembers& root,
                                                                   const json::DateTimeOffset& fallback_time) {
  using namespace opencode_v2;
  const auto type = Ext::Str(root, "type");
  // Type and id are tested before the time, so an unknown type with an unusable time gives an
  // empty result and not a rejection.
  if (type != "user" && type != "assistant" && type != "shell") return Empty();
  const auto id = Ext::Str(root, "id");
  if (!id || id->empty()) return Empty();
  const std::optional<Events::Created> created = Events::TryCreated(root, fallback_time);
  if (!created) return ProjectionResult::Reject(std::string(Events::kTimeOutOfRange));
  if (*type == "user") return User(root, *id, *created);
  if (*type == "assistant") return Assistant(root, *id, *created);
  return Shell(root, *id, *created);
}

}  // namespace drav
