/*
 * Turns one line of a session file into zero or more canonical events. Project hands the line to
 * ProjectLine, which parses it, records the entry's parent, resolves its time and picks a builder
 * by the entry's type; message entries are split again by role. The builders share one
 * PiLineEntry, which supplies their ids, times and tree metadata. The context is the state kept
 * between lines: the parent is recorded before the builder runs and the entry is marked as emitted
 * after it gave events, so a child can find its ancestors only if they came earlier.
 */
#include "transcripts/pi/pi_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <map>
#include <utility>
#include <vector>

#include "core/base/unicode_space.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/compaction_history_bound.h"
#include "transcripts/line_arena.h"
#include "transcripts/pi/pi_extension.h"
#include "transcripts/pi/pi_record_text.h"
#include "transcripts/pi/pi_tool_kinds.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace pi_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;
using Events = std::vector<CanonicalEvent>;

// What the events of one line share.
struct PiLineEntry {
  // A view of the caller's line and, below it, a reference into the context, so an entry must not
  // outlive the ProjectLine call that builds it.
  std::string_view line;
  const std::string& session_id;
  std::optional<std::string> entry_id;
  std::optional<std::string> parent_id;
  json::DateTimeOffset at;
  std::optional<std::string> record_timestamp;
  // One map shared by the events of the line; null when the line names neither itself nor a
  // parent.
  std::shared_ptr<const std::map<std::string, std::string>> tree_node;
  // The line's messages share one arena and are filled in place.
  LineArena arena;

  // The suffix keeps the events of one line apart, as "bash:call" and "bash:result" do. Without a
  // session id or an entry id the line's text takes their place, so the same text and suffix give
  // the same id again.
  json::Guid Id(std::string_view suffix) const {
    if (!session_id.empty() && entry_id && !entry_id->empty()) {
      return TranscriptIds::PiEntry(session_id, *entry_id, suffix);
    }
    return TranscriptIds::PiLine(line, suffix);
  }
  // Events of one line are set a tick apart so that sorting by time keeps their order; the UTC
  // offset is left alone.
  json::DateTimeOffset AtTicks(int64_t ticks) const { return {at.utc_ticks + ticks, at.offset_minutes}; }
  CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, int64_t ticks,
                       std::shared_ptr<const schema::TokenUsage> usage = nullptr,
                       std::optional<int64_t> cache_creation_tokens = std::nullopt) const {
    CanonicalEvent event;
    // The type is read from the payload before the next line moves the payload away.
    event.event_type = CanonicalEventTypes::Of(payload);
    event.payload = std::move(payload);
    event.event_id = id;
    event.timestamp = AtTicks(ticks);
    event.record_timestamp = record_timestamp;
    event.usage = std::move(usage);
    event.cache_creation_tokens = cache_creation_tokens;
    event.vendor_metadata = tree_node;
    return event;
  }
};

// Makes a message in the line's arena with its time already set. The time is a parameter because
// later events of a line are some ticks past entry.at; the same number of ticks has to go to
// Event, or the payload and its event would disagree on the time.
template <class Message>
std::shared_ptr<Message> Stamped(const PiLineEntry& entry, const json::DateTimeOffset& time) {
  auto message = entry.arena.Make<Message>();
  TranscriptTime::Stamp(time, *message->mutable_timestamp());
  return message;
}

// The events of a line that gives one.
Events One(CanonicalEvent event) {
  Events events;
  events.push_back(std::move(event));
  return events;
}

// Only the keys that have a value are written, so a reader can tell a root (no "$pi_parent_id")
// from an entry whose parent has an empty id.
std::shared_ptr<const std::map<std::string, std::string>> NodeOf(const std::optional<std::string>& id,
                                                                 const std::optional<std::string>& parent,
                                                                 const std::optional<std::string>& render_parent) {
  if (!id && !parent && !render_parent) return nullptr;
  auto node = std::make_shared<std::map<std::string, std::string>>();
  if (id) node->emplace("$pi_entry_id", *id);
  if (parent) node->emplace("$pi_parent_id", *parent);
  if (render_parent) node->emplace("$pi_render_parent", *render_parent);
  return node;
}

Result<Events> Session(const JsonMembers& root, const PiLineEntry& entry) {
  auto message = Stamped<schema::SessionStarted>(entry, entry.at);
  PiExtension::Session((*message->mutable_extensions())["pi"], Ext::Str(root, "cwd"), Ext::Num(root, "version"),
                       Ext::Str(root, "parentSession"));
  // The header's own id stands where other entries put the session id, with the fixed word
  // "session" as the entry id. The event id therefore does not depend on the session id the
  // context was created with.
  const json::Guid id = entry.entry_id && !entry.entry_id->empty()
                            ? TranscriptIds::PiEntry(*entry.entry_id, "session", "SessionStarted")
                            : TranscriptIds::PiHeaderLine(entry.line);
  return One(entry.Event(std::move(message), id, 0));
}

Result<Events> Compaction(const JsonMembers& root, const PiLineEntry& entry) {
  return One(entry.Event(CompactionHistoryBound::Build(root.node(), std::nullopt), entry.Id("compaction"), 0));
}

Result<Events> BranchSummary(const JsonMembers& root, const PiLineEntry& entry) {
  auto summary = Ext::Str(root, "summary");
  // A blank summary gives no event, so the entry is not marked as emitted and its children link
  // past it.
  if (!summary || IsBlankText(*summary)) return Events{};
  std::optional<JsonNode> details = Ext::Prop(root, "details");
  // A JSON null is treated like a missing member, so both reach the converter as "no details".
  if (details && details->kind() == Kind::kNull) details.reset();
  Result<google::protobuf::Value> details_value = PiExtension::Json(details);
  // Details that cannot be converted reject the whole line, before a message is made.
  if (!details_value) return details_value.error();
  auto message = Stamped<schema::AssistantTextGenerated>(entry, entry.at);
  message->set_content(*summary);
  PiExtension::BranchSummary((*message->mutable_extensions())["pi"], Ext::Str(root, "fromId"), entry.parent_id, summary,
                             std::move(*details_value), Ext::Bool(root, "fromHook"));
  return One(entry.Event(std::move(message), entry.Id("branch_summary"), 0));
}

Result<Events> User(const JsonMembers& message, const PiLineEntry& entry) {
  std::optional<std::string> text = PiRecordText::Of(Ext::Prop(message, "content"));
  // Only missing or empty text is dropped here; there is no blank check as in BranchSummary.
  if (!text || text->empty()) return Events{};
  auto payload = Stamped<schema::UserMessageReceived>(entry, entry.at);
  payload->set_content(std::move(*text));
  return One(entry.Event(std::move(payload), entry.Id("user"), 0));
}

// The "pi" extension of a payload that carries a turn's facts; none for
// any other.
google::protobuf::Struct* TurnExtension(CanonicalPayload& payload) {
  google::protobuf::Struct* extension = nullptr;
  std::visit(
      [&](auto& message) {
        using Held = std::decay_t<decltype(message)>;
        // The test is made at compile time, so payload types outside this list need no extensions
        // field for the visitor to build.
        if constexpr (std::is_same_v<Held, std::shared_ptr<schema::AssistantThinkingGenerated>> ||
                      std::is_same_v<Held, std::shared_ptr<schema::AssistantTextGenerated>> ||
                      std::is_same_v<Held, std::shared_ptr<schema::AssistantToolCallsGenerated>>) {
          // Indexing the map inserts an empty "pi" entry when there is none, so this is called
          // only once there is something to write.
          extension = &(*message->mutable_extensions())["pi"];
        }
      },
      payload);
  return extension;
}

// The turn's facts in the first payload's extension, when it has any.
void Turn(const JsonMembers& message, const std::optional<std::string>& parent_id,
          const std::optional<std::string>& model, const std::optional<JsonNode>& usage, CanonicalPayload& first) {
  auto provider = Ext::Str(message, "provider");
  auto stop_reason = Ext::Str(message, "stopReason");
  std::optional<double> cost;
  if (usage) {
    // The cost is nested as usage.cost.total; without a usage object or a cost object inside it,
    // it stays unset rather than 0.
    if (auto cost_node = Ext::Obj(*usage, "cost")) cost = Ext::Dbl(*cost_node, "total");
  }
  // Leaving here keeps an empty "pi" extension off the payload.
  if (!parent_id && !model && !provider && !stop_reason && !cost) return;
  if (google::protobuf::Struct* extension = TurnExtension(first)) {
    PiExtension::Turn(*extension, provider, model, stop_reason, parent_id, cost);
  }
}

// One event of an assistant message before it is stamped with its place.
struct Collected {
  // Blocks are gathered in this form first because the turn's facts and token counts belong to the
  // first event, and which block that is becomes known only after the empty ones are skipped.
  CanonicalPayload payload;
  json::Guid id;
};

// A thinking or text block with text; nothing for an empty one.
std::optional<Collected> SaidBlock(const JsonMembers& block, const std::string& type, const PiLineEntry& entry,
                                   json::DateTimeOffset at, const std::string& prefix) {
  // The text sits under a key named like the block's type: "thinking" for a thinking block, "text"
  // for a text block.
  auto text = Ext::Str(block, type == "thinking" ? "thinking" : "text");
  if (!text || text->empty()) return std::nullopt;
  CanonicalPayload payload;
  if (type == "thinking") {
    auto thinking = Stamped<schema::AssistantThinkingGenerated>(entry, at);
    thinking->set_content(std::move(*text));
    payload = std::move(thinking);
  } else {
    auto said = Stamped<schema::AssistantTextGenerated>(entry, at);
    said->set_content(std::move(*text));
    payload = std::move(said);
  }
  // With the prefix "assistant:2:" a text block gets the suffix "assistant:2:text".
  return Collected{std::move(payload), entry.Id(prefix + type)};
}

// A tool call block with its id and name; nothing for one without.
Result<std::optional<Collected>> ToolCallBlock(const JsonMembers& block, const PiLineEntry& entry,
                                               json::DateTimeOffset at, const std::string& prefix) {
  auto id = Ext::Str(block, "id");
  auto name = Ext::Str(block, "name");
  // An empty optional means "skip this block", while an error means "reject the line"; the caller
  // has to tell the two apart.
  if (!id || !name) return std::optional<Collected>();
  auto call = Stamped<schema::AssistantToolCallsGenerated>(entry, at);
  schema::ToolCallInfo& info = *call->add_tool_calls();
  info.set_call_id(*id);
  // The kind is looked up first because the next statement moves the name out.
  info.set_tool_kind(std::string(PiToolKinds::Of(*name)));
  info.set_tool_name(std::move(*name));
  // Read straight into the field from the parsed line; arguments that make
  // no Struct reject the line with the converter's message.
  if (auto arguments = Ext::Obj(block, "arguments")) {
    if (Result<void> read = ToolArguments::From(*arguments, *info.mutable_arguments()); !read) return read.error();
  }
  // The call id is part of the suffix: block 1 with the id "c7" gives "assistant:1:tool:c7".
  return std::optional<Collected>(Collected{std::move(call), entry.Id(prefix + "tool:" + *id)});
}

// The message's token counts, carried by its first event.
struct TurnUsage {
  // Null when the message reports no counts at all.
  std::shared_ptr<schema::TokenUsage> usage;
  // Kept beside the message, since it goes out as the event's cache_creation_tokens; within the
  // usage message it shows up only in the total.
  std::optional<int64_t> cache_write;
};

// Sums the four counts and copies those that are present. Input 100, output 20, cacheRead 50 and
// cacheWrite 30 give a total of 200. A missing count adds 0 to the total but its own field stays
// unset, so "not reported" remains different from zero.
TurnUsage UsageOf(const std::optional<JsonNode>& usage_node, const std::optional<std::string>& model) {
  TurnUsage out;
  if (!usage_node) return out;
  const JsonMembers counts(*usage_node);
  const auto input = Ext::Num(counts, "input");
  const auto output = Ext::Num(counts, "output");
  const auto cache_read = Ext::Num(counts, "cacheRead");
  const auto cache_write = Ext::Num(counts, "cacheWrite");
  // A usage object with none of the four counts, say one with only a cost, gives no usage message;
  // Turn still stores the cost.
  if (!input && !output && !cache_read && !cache_write) return out;
  out.cache_write = cache_write;
  out.usage = std::make_shared<schema::TokenUsage>();
  // The addition is done unsigned because signed overflow would be undefined; counts too large for
  // the sum wrap around instead.
  const uint64_t total = static_cast<uint64_t>(input.value_or(0)) + static_cast<uint64_t>(output.value_or(0)) +
                         static_cast<uint64_t>(cache_read.value_or(0)) + static_cast<uint64_t>(cache_write.value_or(0));
  out.usage->set_total_tokens(static_cast<int64_t>(total));
  if (input) out.usage->set_input_tokens(*input);
  if (output) out.usage->set_output_tokens(*output);
  if (cache_read) out.usage->set_cached_input_tokens(*cache_read);
  if (model) out.usage->set_model(*model);
  return out;
}

// Gives one event per usable content block, in block order. Blocks without a type, of another
// type, or without text are skipped without rejecting the line.
Result<Events> Assistant(const JsonMembers& message, const PiLineEntry& entry) {
  const auto content = Ext::Arr(message, "content");
  if (!content) return Events{};
  std::vector<Collected> collected;
  int32_t index = -1;
  for (const JsonNode& block_node : content->Items()) {
    // Counts skipped blocks too, so a block's id depends on its position in the content and not on
    // what became of the blocks before it.
    ++index;
    const JsonMembers block(block_node);
    const auto type = Ext::Str(block, "type");
    if (!type) continue;
    // The time, unlike the index, counts only the blocks kept so far. If block 0 is an empty
    // thinking block, block 1 a text and block 2 a tool call, the text has index 1 and tick 0, and
    // the call has index 2 and tick 1. These ticks equal k in the loop below.
    const json::DateTimeOffset at = entry.AtTicks(static_cast<int64_t>(collected.size()));
    const std::string prefix = "assistant:" + std::to_string(index) + ":";
    if (*type == "thinking" || *type == "text") {
      if (std::optional<Collected> said = SaidBlock(block, *type, entry, at, prefix)) {
        collected.push_back(std::move(*said));
      }
    } else if (*type == "toolCall") {
      Result<std::optional<Collected>> call = ToolCallBlock(block, entry, at, prefix);
      // One bad tool call rejects the line, and the events already collected from it are dropped.
      if (!call) return call.error();
      if (*call) collected.push_back(std::move(**call));
    }
  }
  // With no event to carry them, the model, cost and token counts are left out as well.
  if (collected.empty()) return Events{};
  const auto model = Ext::Str(message, "model");
  const auto usage_node = Ext::Obj(message, "usage");
  // Has to run before the loop below, which moves the payloads out of the collected items.
  Turn(message, entry.parent_id, model, usage_node, collected.front().payload);
  TurnUsage usage = UsageOf(usage_node, model);
  Events events;
  events.reserve(collected.size());
  for (size_t k = 0; k < collected.size(); ++k) {
    if (k == 0) {
      // Only the first event carries the usage, so adding up the usage of all events counts the
      // message once.
      events.push_back(
          entry.Event(std::move(collected[k].payload), collected[k].id, 0, usage.usage, usage.cache_write));
    } else {
      events.push_back(entry.Event(std::move(collected[k].payload), collected[k].id, static_cast<int64_t>(k)));
    }
  }
  return events;
}

Result<Events> ToolResult(const JsonMembers& message, const PiLineEntry& entry) {
  auto call_id = Ext::Str(message, "toolCallId");
  // Without a call id the result could not be matched to its call, so it gives no event.
  if (!call_id || call_id->empty()) return Events{};
  auto payload = Stamped<schema::ToolResultReceived>(entry, entry.at);
  payload->set_call_id(std::move(*call_id));
  if (auto text = PiRecordText::Of(Ext::Prop(message, "content"))) payload->set_result(std::move(*text));
  const std::optional<bool> is_error = Ext::Bool(message, "isError");
  // Three states: isError true gives success false, isError false gives true, and a missing
  // isError leaves success unset.
  const std::optional<bool> success = is_error ? std::optional<bool>(!*is_error) : std::nullopt;
  const auto tool_name = Ext::Str(message, "toolName");
  const std::optional<JsonNode> details = Ext::Prop(message, "details");
  std::optional<std::string> details_text = PiDetails::DetailsText(details);
  std::optional<std::string> details_json = PiDetails::DetailsJson(tool_name, details);
  std::optional<PiExtension::SubagentSummary> summary = PiDetails::Subagent(tool_name, details);
  // The extension is created only when there is at least one fact to put in it.
  if (success || tool_name || details_text || details_json || summary) {
    Result<google::protobuf::Value> json_value = PiExtension::JsonText(details_json);
    if (!json_value) return json_value.error();
    std::optional<google::protobuf::Struct> subagent;
    if (summary) PiExtension::Subagent(subagent.emplace(), *summary);
    PiExtension::ToolResult((*payload->mutable_extensions())["pi"], success, tool_name, details_text,
                            std::move(*json_value), subagent, std::nullopt, std::nullopt, std::nullopt);
  }
  return One(entry.Event(std::move(payload), entry.Id("toolResult"), 0));
}

// One entry holds both the command and its outcome, so it becomes two events: a tool call and its
// result, as if the assistant had called the "bash" tool.
Result<Events> BashExecution(const JsonMembers& message, const PiLineEntry& entry) {
  auto command = Ext::Str(message, "command");
  if (!command || command->empty()) return Events{};
  // Both events carry this id, which is what pairs them: the entry "a1" gives "pi-bash-a1".
  const std::string call_id = "pi-bash-" + entry.entry_id.value_or("x");
  auto call = Stamped<schema::AssistantToolCallsGenerated>(entry, entry.at);
  schema::ToolCallInfo& info = *call->add_tool_calls();
  info.set_call_id(call_id);
  info.set_tool_name("bash");
  info.set_tool_kind(std::string(PiToolKinds::Of("bash")));
  // The command is passed as a view and stays intact, because the result's extension below repeats
  // it.
  ToolArguments::Wrap("command", std::string_view(*command), *info.mutable_arguments());

  // One tick after the call, matching the 1 given to Event for the result, so the result sorts
  // behind its call.
  auto result = Stamped<schema::ToolResultReceived>(entry, entry.AtTicks(1));
  result->set_call_id(call_id);
  if (auto output = Ext::Str(message, "output")) result->set_result(std::move(*output));
  const std::optional<int64_t> exit_code = Ext::Num(message, "exitCode");
  // Exit code 0 means success and any other code failure; without an exit code, success stays
  // unset.
  PiExtension::ToolResult((*result->mutable_extensions())["pi"],
                          exit_code ? std::optional<bool>(*exit_code == 0) : std::nullopt, std::string("bash"),
                          std::nullopt, PiExtension::Text(std::nullopt), std::nullopt, command, exit_code, true);
  Events events;
  events.push_back(entry.Event(std::move(call), entry.Id("bash:call"), 0));
  events.push_back(entry.Event(std::move(result), entry.Id("bash:result"), 1));
  return events;
}

Result<Events> Message(const JsonMembers& root, const PiLineEntry& entry) {
  const auto message_node = Ext::Obj(root, "message");
  if (!message_node) return Events{};
  const JsonMembers message(*message_node);
  const auto role = Ext::Str(message, "role");
  // A missing role equals none of these names, so it ends like an unknown one, with no events and
  // no rejection.
  if (role == "user") return User(message, entry);
  if (role == "assistant") return Assistant(message, entry);
  if (role == "toolResult") return ToolResult(message, entry);
  if (role == "bashExecution") return BashExecution(message, entry);
  return Events{};
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, const json::DateTimeOffset& fallback,
                                                    PiTranscriptContext& context) {
  // The line outlives the document, which is dropped before returning.
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  const auto type = Ext::Str(root, "type");
  // An object without a type is accepted with no events, and its id is not recorded in the tree.
  if (!type) return ProjectionResult::Of(Events{});
  auto id = Ext::Str(root, "id");
  auto parent = Ext::Str(root, "parentId");
  // Recorded for entries of every type, including those that give no events, because the ancestor
  // walk of later entries has to pass through them.
  if (id) context.RecordParent(*id, parent);
  auto [record_timestamp, at] = TranscriptTime::Resolve(Ext::Str(root, "timestamp"), fallback);
  // The walk starts at the parent, as it looks for an ancestor and not for the entry itself. If
  // "m1" gave events, "l1" (parent "m1") gave none and "m2" has the parent "l1", then "m2" gets
  // "l1" as "$pi_parent_id" and "m1" as "$pi_render_parent".
  const std::optional<std::string> render_parent = context.NearestEmittedAncestor(parent);
  PiLineEntry entry{
      line,       context.session_id(), id, parent, at, std::move(record_timestamp), NodeOf(id, parent, render_parent),
      LineArena{}};
  // Stays empty for a type not handled below, so such a line succeeds with no events.
  Result<Events> events = Events{};
  if (*type == "session") {
    events = Session(root, entry);
  } else if (*type == "message") {
    events = Message(root, entry);
  } else if (*type == "compaction") {
    events = Compaction(root, entry);
  } else if (*type == "branch_summary") {
    events = BranchSummary(root, entry);
  }
  if (!events) return ProjectionResult::Reject(events.error().message);
  // Marked only when events came out; otherwise children would name a render parent that has no
  // events.
  if (!events->empty() && id) context.MarkEmitted(*id);
  return ProjectionResult::Of(std::move(*events));
}

}  // namespace
}  // namespace pi_projection

std::optional<std::string> PiTranscriptContext::NearestEmittedAncestor(const std::optional<std::string>& id) const {
  std::optional<std::string> current = id;
  // The walk also ends without a result after a root, whose recorded parent is none, and at an id
  // that no earlier line has recorded.
  for (int step = 0; step < kMaxAncestorSteps && current; ++step) {
    // Tested before moving up, so the starting id itself is returned when it has produced events.
    if (emitted_.contains(*current)) return current;
    const auto parent = parents_.find(*current);
    if (parent == parents_.end()) return std::nullopt;
    current = parent->second;
  }
  return std::nullopt;
}

const PiTranscriptEvents& PiTranscriptEvents::Instance() {
  // Built on first use and kept until the program ends, so the pointer that Register hands out
  // stays valid. It holds no state of its own; what belongs to one transcript lives in its
  // context.
  static const PiTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> PiTranscriptEvents::CreateContext(const std::optional<std::string>& session_id,
                                                                     const std::optional<std::string>& agent_id) const {
  (void)agent_id;
  // A missing session id becomes an empty one, which makes PiLineEntry::Id fall back to the line's
  // text.
  return std::make_unique<PiTranscriptContext>(session_id.value_or(""));
}

std::shared_ptr<const ProjectionResult> PiTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                    const json::DateTimeOffset& fallback_time,
                                                                    TranscriptContext& context) const {
  (void)line_number;
  // The cast is to a reference, so a context of another type throws std::bad_cast.
  return pi_projection::ProjectLine(line, fallback_time, dynamic_cast<PiTranscriptContext&>(context));
}

void PiTranscripts::Register() { TranscriptProjection::Register("pi", &PiTranscriptEvents::Instance()); }

}  // namespace drav
