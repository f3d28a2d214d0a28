/*
 * Turns rollout lines, one at a time, into canonical events, amendments to events already given
 * out, or an empty result. Project hands a line to ProjectLine, which dispatches on the line's
 * type and then on the payload's, and a handler builds messages stamped from the line's Record.
 * What must last between lines sits in CodexRolloutContext: the current cluster of assistant
 * events, command and patch results waiting for their tool output, queued web search ids and the
 * model. Lines have to come in transcript order with the same context, since a token count is
 * charged to the cluster tracked before it.
 */
#include "transcripts/codex/codex_rollout_events.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <limits>

#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/codex/codex_record_text.h"
#include "transcripts/codex/codex_tool_kinds.h"
#include "transcripts/compaction_history_bound.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace codex_rollout {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;
using Record = CodexRolloutEvents::Record;
using Projected = Result<std::shared_ptr<const ProjectionResult>>;

// Having no event to give is not an error: such a line yields this empty result, while a failed
// pack travels back as an error and becomes a rejection in ProjectLine.
std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

std::shared_ptr<const ProjectionResult> One(CanonicalEvent event) {
  std::vector<CanonicalEvent> events;
  events.push_back(std::move(event));
  return ProjectionResult::Of(std::move(events));
}

// The result holds no new event: the facts are addressed to the event `target`, which an earlier
// line produced.
std::shared_ptr<const ProjectionResult> Amend(const json::Guid& target,
                                              std::shared_ptr<google::protobuf::Struct> facts) {
  return ProjectionResult::Of(EventAmendment{target, "codex", std::move(facts)});
}

// `value` written through its JSON contract and read into `into` (an
// arena message's own entry: nothing is copied in); the converter's error
// when it cannot become a Struct.
template <class T>
Result<void> PackInto(const T& value, google::protobuf::Struct& into) {
  return CodexExtension::PackInto(value, into);
}

// {key: the packed value}, as CodexExtension::Nest gives it, made in an
// arena of its own: a few blocks rather than an allocation per member, and
// moved as it stands into a message made in the same arena.
template <class T>
Result<std::shared_ptr<google::protobuf::Struct>> NestInArena(std::string_view key, const T& value) {
  auto facts = LineArena().Make<google::protobuf::Struct>();
  // Output builds its message in the arena of the facts that wait for it, so facts that may wait
  // have to be made here and not on the heap.
  google::protobuf::Struct& packed = *(*facts->mutable_fields())[std::string(key)].mutable_struct_value();
  if (auto done = PackInto(value, packed); !done) return done.error();
  return facts;
}

// The record id as 32 lower-case hex digits.
std::string Hex32(const json::Guid& id) { return *GuidDigits(id.ToString()); }

// The message lives in the record's arena and already carries the record's time, so the time has
// to be right before the call; WebSearch changes its copy of the record first for that reason.
template <class Message>
std::shared_ptr<Message> Stamped(const Record& record) {
  auto message = record.arena.template Make<Message>();
  TranscriptTime::Stamp(record.time, *message->mutable_timestamp());
  return message;
}

// The view points into the caller's string, so the optional passed in must outlive it; a temporary
// would leave it dangling.
std::optional<std::string_view> View(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of `b` alone tells
  // which end was passed: max + 1 stays at max, min + (-1) at min.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // A difference overflows only when the signs differ, so the ends are swapped against the sum:
  // min - 1 stays at min, while 0 - min, with a negative `b`, gives max.
  return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The "text" strings of the array's elements (only those whose "type" is
// one of `types`, when given), a line feed before each once the text is not
// empty.
std::string JoinTexts(const JsonNode& array, std::initializer_list<std::string_view> types) {
  std::string text;
  for (const JsonNode element : array.ItemViews()) {
    const JsonMembers members(element);
    if (types.size() != 0) {
      const auto type = Ext::StrView(members, "type");
      if (!type || std::find(types.begin(), types.end(), *type) == types.end()) continue;
    }
    const auto part = Ext::StrView(members, "text");
    if (!part) continue;
    // Empty parts at the start leave no line feed behind, but later ones do: "", "a", "", "b"
    // becomes "a", two line feeds, "b".
    if (text.empty()) {
      text.assign(*part);
      continue;
    }
    text.push_back('\n');
    text.append(*part);
  }
  return text;
}

std::string MessageText(const JsonNode& content) { return JoinTexts(content, {"input_text", "output_text", "text"}); }

// ---------------------------------------------------------------------------
// Line handlers

Projected SessionMeta(const JsonMembers& payload, const Record& record) {
  // A subagent's session gives no start event, whether it is marked by the string in
  // "thread_source" or by a "subagent" object inside an object "source".
  if (Ext::Str(payload, "thread_source") == "subagent") return Empty();
  if (auto source = Ext::Obj(payload, "source"); source && Ext::Obj(*source, "subagent")) return Empty();
  CodexSessionExtension session;
  session.cwd = Ext::Str(payload, "cwd");
  session.originator = Ext::Str(payload, "originator");
  session.cli_version = Ext::Str(payload, "cli_version");
  session.source = Ext::Str(payload, "source");
  session.model_provider = Ext::Str(payload, "model_provider");
  if (auto git = Ext::Obj(payload, "git")) {
    const JsonMembers members(*git);
    session.git =
        CodexGit{Ext::Str(members, "commit_hash"), Ext::Str(members, "branch"), Ext::Str(members, "repository_url")};
  }
  auto message = Stamped<schema::SessionStarted>(record);
  if (auto packed = PackInto(session, (*message->mutable_extensions())["codex"]); !packed) return packed.error();
  return One(record.Event(std::move(message)));
}

std::optional<CodexUserMessageExtension> TurnFacts(const JsonMembers& payload) {
  auto passthrough = Ext::Obj(payload, "internal_chat_message_metadata_passthrough");
  if (!passthrough) return std::nullopt;
  const JsonMembers members(*passthrough);
  CodexUserMessageExtension facts;
  if (auto turn_id = Ext::Str(members, "turn_id"); turn_id && !turn_id->empty()) facts.turn_id = std::move(turn_id);
  if (auto kinds = Ext::Arr(members, "content_item_kinds")) {
    // Set before the loop so that an empty array is kept as an empty list, which is distinct from
    // no list and is enough for the facts to be packed.
    facts.content_item_kinds.emplace();
    for (const JsonNode& kind : kinds->Items()) {
      if (auto text = kind.StringValue()) facts.content_item_kinds->push_back(std::move(*text));
    }
  }
  if (!facts.turn_id && !facts.content_item_kinds) return std::nullopt;
  return facts;
}

// The text keeps any prelude in it, unlike CodexRecordText::User, which strips it. Roles other
// than user and assistant give nothing, and only assistant messages join the cluster that usage is
// charged to.
Projected Message(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  auto content = Ext::Arr(payload, "content");
  if (!content) return Empty();
  std::string text = MessageText(*content);
  if (text.empty()) return Empty();
  const auto role = Ext::Str(payload, "role");
  if (role == "user") {
    auto message = Stamped<schema::UserMessageReceived>(record);
    message->set_content(std::move(text));
    if (auto facts = TurnFacts(payload)) {
      if (auto packed = PackInto(*facts, (*message->mutable_extensions())["codex"]); !packed) return packed.error();
    }
    return One(record.Event(std::move(message)));
  }
  if (role == "assistant") {
    auto message = Stamped<schema::AssistantTextGenerated>(record);
    message->set_content(std::move(text));
    if (auto phase = Ext::Str(payload, "phase")) {
      if (auto packed =
              PackInto(CodexAssistantTextExtension{std::move(phase)}, (*message->mutable_extensions())["codex"]);
          !packed) {
        return packed.error();
      }
    }
    CanonicalEvent event = record.Event(std::move(message));
    // Tracked after everything that can fail, so a line that ends in a packing error leaves the
    // cluster as it was. The other handlers that track keep the same order.
    context.Track(event);
    return One(std::move(event));
  }
  return Empty();
}

Projected AgentMessage(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  auto content = Ext::Arr(payload, "content");
  std::string text = content ? MessageText(*content) : std::string();
  if (text.empty()) return Empty();
  auto message = Stamped<schema::AssistantTextGenerated>(record);
  // This yields the same event type as an assistant message; the nested "agent_message" entry sets
  // it apart and holds the author and recipient.
  google::protobuf::Struct& nested =
      *(*(*message->mutable_extensions())["codex"].mutable_fields())["agent_message"].mutable_struct_value();
  if (auto packed =
          PackInto(CodexAgentMessageExtension{Ext::Str(payload, "author"), Ext::Str(payload, "recipient")}, nested);
      !packed) {
    return packed.error();
  }
  message->set_content(std::move(text));
  CanonicalEvent event = record.Event(std::move(message));
  context.Track(event);
  return One(std::move(event));
}

Projected Reasoning(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  auto encrypted = Ext::Str(payload, "encrypted_content");
  std::string text;
  // A "content" string wins even when it is empty; the summary is consulted only when there is no
  // such string, and its parts are joined whatever their "type".
  if (auto content = Ext::Str(payload, "content")) {
    text = std::move(*content);
  } else if (auto summary = Ext::Arr(payload, "summary")) {
    text = JoinTexts(*summary, {});
  }
  auto message = Stamped<schema::AssistantThinkingGenerated>(record);
  // The flag means that only encrypted reasoning exists: with readable text it is false, though
  // the encrypted text is still stored below. It is worked out before `text` is moved away. A line
  // with neither still gives an event.
  message->set_encrypted(text.empty() && encrypted.has_value());
  if (!text.empty()) message->set_content(std::move(text));
  if (encrypted) {
    // {"thinking": {"raw": ...}}, filled in the message's own entry.
    google::protobuf::Struct& thinking =
        *(*(*message->mutable_extensions())["openai"].mutable_fields())["thinking"].mutable_struct_value();
    (*thinking.mutable_fields())["raw"].set_string_value(std::move(*encrypted));
  }
  CanonicalEvent event = record.Event(std::move(message));
  context.Track(event);
  return One(std::move(event));
}

// The arguments of a call, read into the call's own field: a JSON
// object text as itself (from `parsed`, its reading, when it is JSON), else
// the input text, else the arguments text wrapped; left unset without
// either.
void FillArguments(const std::optional<std::string>& arguments, const std::optional<std::string>& input,
                   const std::optional<Result<JsonDocument>>& parsed, schema::ToolCallInfo& call) {
  // An empty arguments text is not tried as JSON. It falls through to the input, and without an
  // input it is wrapped as an empty text under "arguments".
  if (arguments && !arguments->empty()) {
    // Text nested deeper than a line may be is still a Struct: only a
    // reading that failed is read again.
    const bool read = parsed && *parsed ? ToolArguments::Read((*parsed)->Root(), *call.mutable_arguments())
                                        : ToolArguments::ReadText(*arguments, *call.mutable_arguments());
    if (read) return;
    // The failed read had already created the field, so it is cleared to keep a partial result
    // from mixing with the wrapped text.
    call.clear_arguments();
  }
  if (input) {
    ToolArguments::Wrap("input", std::string_view(*input), *call.mutable_arguments());
  } else if (arguments) {
    ToolArguments::Wrap("arguments", std::string_view(*arguments), *call.mutable_arguments());
  }
}

Projected ToolCall(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  auto call_id = Ext::Str(payload, "call_id");
  auto name = Ext::Str(payload, "name");
  if (!call_id || !name) return Empty();
  const auto name_space = Ext::Str(payload, "namespace");
  // The two are joined without a separator: namespace "fs__" and name "read" give "fs__read". The
  // tool kind is chosen from this full name too.
  std::string full_name = name_space && !name_space->empty() ? *name_space + *name : *name;
  const auto arguments = Ext::Str(payload, "arguments");
  const auto input = Ext::Str(payload, "input");

  // The arguments are read once, for the tool kind and for the Struct.
  std::optional<Result<JsonDocument>> parsed;
  // The document is a view of the text in `arguments`, which is const and declared earlier, so the
  // text outlasts both the document and the root taken from it.
  if (arguments && !arguments->empty()) parsed.emplace(JsonDocument::View(*arguments));
  std::optional<JsonNode> parsed_root;
  if (parsed && *parsed) parsed_root = (*parsed)->Root();

  auto message = Stamped<schema::AssistantToolCallsGenerated>(record);
  schema::ToolCallInfo* call = message->add_tool_calls();
  call->set_call_id(std::move(*call_id));
  // The arguments decide the kind whenever they are present, with a null root if they are empty or
  // not JSON; the raw input is used only without them. This has to come before `full_name` is
  // moved into the call.
  const std::string_view kind = arguments ? CodexToolKinds::Of(full_name, parsed_root ? &*parsed_root : nullptr)
                                          : CodexToolKinds::Of(full_name, View(input));
  call->set_tool_kind(std::string(kind));
  call->set_tool_name(std::move(full_name));
  FillArguments(arguments, input, parsed, *call);
  // Presence is what counts here: an empty namespace does not change the full name, but it is
  // still recorded together with the bare name.
  if (name_space) {
    if (auto packed =
            PackInto(CodexToolCallExtension{std::move(name), name_space}, (*message->mutable_extensions())["codex"]);
        !packed) {
      return packed.error();
    }
  }
  CanonicalEvent event = record.Event(std::move(message));
  context.Track(event);
  return One(std::move(event));
}

// The object member `name` read into `into` (left empty when there is
// none); the converter's error when it cannot become a Struct.
Result<void> ReadObjectOrEmpty(const JsonMembers& payload, std::string_view name, schema::OrderedStruct& into) {
  // The callers pass mutable_arguments(), which creates the field, so a missing object leaves an
  // empty Struct that is set; FillArguments leaves the field unset when it has nothing.
  auto object = Ext::Obj(payload, name);
  if (!object) return {};
  return ToolArguments::From(*object, into);
}

// One line gives two events, a call and its result, joined by a call id. The id comes from the
// line itself, else from an earlier reading of the same line, else from the oldest queued
// web_search_end, else from the record id.
Projected WebSearch(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  std::optional<std::string> call_id = Ext::Str(payload, "call_id");
  if (!call_id) {
    // The record id is derived from the line's text, so projecting the same line again finds the
    // id it was given before and does not take a second one from the queue.
    if (auto known = context.web_search_call_ids.find(record.id.bytes); known != context.web_search_call_ids.end()) {
      call_id = known->second;
    } else if (!context.pending_web_search_calls.empty()) {
      // The queue is first in, first out: if ends for "a" and "b" were queued, the first call line
      // without an id takes "a" and the next takes "b".
      call_id = std::move(context.pending_web_search_calls.front());
      context.pending_web_search_calls.pop_front();
      context.web_search_call_ids.emplace(record.id.bytes, *call_id);
    } else {
      call_id = Hex32(record.id);
    }
  }
  auto calls = Stamped<schema::AssistantToolCallsGenerated>(record);
  schema::ToolCallInfo* call = calls->add_tool_calls();
  if (auto action = ReadObjectOrEmpty(payload, "action", *call->mutable_arguments()); !action) return action.error();
  call->set_call_id(*call_id);
  call->set_tool_name("web_search");
  call->set_tool_kind(std::string(CodexToolKinds::Of("web_search", std::nullopt)));
  CanonicalEvent call_event = record.Event(std::move(calls));
  context.Track(call_event);

  // The result is dated one tick after the call, so that ordering by time puts the call first. The
  // change is made on a copy, which leaves the call's record alone.
  Record later = record;
  later.time.utc_ticks += 1;
  auto result = Stamped<schema::ToolResultReceived>(later);
  result->set_call_id(std::move(*call_id));
  result->set_result(Ext::Str(payload, "status").value_or(""));
  CanonicalEvent result_event = later.Event(std::move(result));
  // Event gave the result the line's own id, which the call already uses; the sibling id keeps the
  // two apart and depends only on the record id.
  result_event.event_id = TranscriptIds::Sibling(record.id, "result");

  std::vector<CanonicalEvent> events;
  events.push_back(std::move(call_event));
  events.push_back(std::move(result_event));
  return ProjectionResult::Of(std::move(events));
}

Projected ToolSearch(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  auto message = Stamped<schema::AssistantToolCallsGenerated>(record);
  schema::ToolCallInfo* call = message->add_tool_calls();
  if (auto arguments = ReadObjectOrEmpty(payload, "arguments", *call->mutable_arguments()); !arguments) {
    return arguments.error();
  }
  // Without a call id the line's own id stands in for it, which gives the same call id each time
  // the line is read.
  call->set_call_id(Ext::Str(payload, "call_id").value_or(Hex32(record.id)));
  call->set_tool_name("tool_search");
  call->set_tool_kind(std::string(CodexToolKinds::Of("tool_search", std::nullopt)));
  CanonicalEvent event = record.Event(std::move(message));
  context.Track(event);
  return One(std::move(event));
}

// Tries a plain string first, then an array of text blocks, then the "tools" array as its JSON
// source text. With none of them the result field stays unset, which differs from an empty result.
std::optional<std::string> OutputText(const JsonMembers& payload) {
  if (auto output = Ext::Str(payload, "output")) return output;
  if (auto output = Ext::Arr(payload, "output")) return TranscriptText::JoinTextBlocks(*output, "input_text", "text");
  if (auto tools = Ext::Arr(payload, "tools")) return std::string(tools->source());
  return std::nullopt;
}

// Pairs with ExecEnd and PatchEnd in either order. End lines that came first have left their facts
// in the context, and these are merged here; for those still to come the event's id is remembered,
// so that they can amend it.
Projected Output(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  auto call_id = Ext::Str(payload, "call_id");
  if (!call_id) return Empty();
  std::shared_ptr<google::protobuf::Struct> exec;
  if (auto waiting = context.pending_exec_results.find(*call_id); waiting != context.pending_exec_results.end()) {
    exec = std::move(waiting->second);
    context.pending_exec_results.erase(waiting);
  }
  std::shared_ptr<google::protobuf::Struct> patch = context.TakePatch(*call_id);
  // In the arena of the waiting exec result, or else of the waiting patch
  // result, when there is one, so that it is moved in rather than copied;
  // else in the line's.
  const std::shared_ptr<google::protobuf::Struct>& waiting = exec ? exec : patch;
  std::shared_ptr<schema::ToolResultReceived> message;
  if (waiting) {
    // This shared pointer points at the new message but shares ownership with the waiting facts,
    // so the arena holding both lives as long as the message. It relies on those facts being in an
    // arena: with a null arena the message would be on the heap and nobody would delete it.
    message = std::shared_ptr<schema::ToolResultReceived>(
        waiting, google::protobuf::Arena::CreateMessage<schema::ToolResultReceived>(waiting->GetArena()));
    TranscriptTime::Stamp(record.time, *message->mutable_timestamp());
  } else {
    message = Stamped<schema::ToolResultReceived>(record);
  }
  message->set_call_id(*call_id);
  if (auto text = OutputText(payload)) message->set_result(std::move(*text));
  if (exec) CodexExtension::Merge(*message->mutable_extensions(), std::move(*exec));
  if (patch) CodexExtension::Merge(*message->mutable_extensions(), std::move(*patch));
  // Stored even when facts were merged above, as the other kind of end line may still follow. A
  // repeated output for the same call replaces the target.
  context.result_event_ids.insert_or_assign(*call_id, record.id);
  return One(record.Event(std::move(message)));
}

std::optional<std::string> NonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Seconds times 1000 plus nanoseconds over a million; none unless positive.
std::optional<double> DurationMs(const std::optional<JsonNode>& duration) {
  if (!duration) return std::nullopt;
  const JsonMembers members(*duration);
  // For example, 2 secs and 500000000 nanos give 2000 + 500 = 2500. A missing member counts as 0,
  // so with both missing the sum is 0 and the duration is none.
  const double ms = static_cast<double>(Ext::Num(members, "secs").value_or(0)) * 1000.0 +
                    static_cast<double>(Ext::Num(members, "nanos").value_or(0)) / 1'000'000.0;
  if (!(ms > 0)) return std::nullopt;
  return ms;
}

std::optional<double> AsDouble(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// Gives an amendment when the call's output has already been projected; otherwise the facts are
// stored and the line itself yields nothing.
Projected ExecEnd(const JsonMembers& payload, CodexRolloutContext& context) {
  auto call_id = Ext::Str(payload, "call_id");
  if (!call_id) return Empty();
  CodexExecResultExtension result;
  // A code that does not fit in 32 bits is left out rather than cut down to a different number.
  if (auto code = Ext::Num(payload, "exit_code");
      code && *code >= std::numeric_limits<int32_t>::min() && *code <= std::numeric_limits<int32_t>::max()) {
    result.exit_code = static_cast<int32_t>(*code);
  }
  result.duration_ms = DurationMs(Ext::Obj(payload, "duration"));
  result.stdout_text = NonEmpty(Ext::Str(payload, "stdout"));
  result.stderr_text = NonEmpty(Ext::Str(payload, "stderr"));
  result.source = Ext::Str(payload, "source");
  // "parsed_cmd" is packed as null in its place and then read from the
  // line's own nodes into that entry, which gives the Value its owned copy
  // would; only a value that read cannot hold takes the copy's road.
  const std::optional<JsonNode> parsed = Ext::Prop(payload, "parsed_cmd");
  auto nested = NestInArena("exec", result);
  if (!nested) return nested.error();
  if (parsed) {
    google::protobuf::Struct& exec = *(*(*nested)->mutable_fields())["exec"].mutable_struct_value();
    // A failed read may leave the entry half filled, so the whole Struct is then built again from
    // the owned copy instead of being repaired.
    if (!ReadValueFromJsonNode(*parsed, (*exec.mutable_fields())["parsed_cmd"])) {
      result.parsed_cmd = parsed->ToElement();
      nested = NestInArena("exec", result);
      if (!nested) return nested.error();
    }
  }
  if (auto emitted = context.result_event_ids.find(*call_id); emitted != context.result_event_ids.end()) {
    // Copied before the erase, which ends the life of the map entry. With the entry gone, a
    // further end line for this call waits in the context instead of amending the event again.
    const json::Guid target = emitted->second;
    context.result_event_ids.erase(emitted);
    return Amend(target, std::move(*nested));
  }
  context.pending_exec_results.insert_or_assign(std::move(*call_id), std::move(*nested));
  return Empty();
}

Projected PatchEnd(const JsonMembers& payload, CodexRolloutContext& context) {
  auto call_id = Ext::Str(payload, "call_id");
  if (!call_id) return Empty();
  CodexPatchResultExtension result;
  if (auto changes = Ext::Obj(payload, "changes")) {
    for (const auto [path, change] : changes->MemberViews()) {
      const JsonMembers members(change);
      result.changes.push_back(CodexPatchChange{std::string(path), Ext::Str(members, "type"),
                                                Ext::Str(members, "unified_diff"), Ext::Str(members, "content"),
                                                Ext::Str(members, "move_path")});
    }
  }
  result.success = Ext::Bool(payload, "success");
  auto nested = NestInArena("patch", result);
  if (!nested) return nested.error();
  if (auto emitted = context.result_event_ids.find(*call_id); emitted != context.result_event_ids.end()) {
    const json::Guid target = emitted->second;
    context.result_event_ids.erase(emitted);
    return Amend(target, std::move(*nested));
  }
  // The same pairing as in ExecEnd, but patch facts wait in a list with a size limit, and
  // BeginBatch does not clear them.
  context.StashPatch(*call_id, std::move(*nested));
  return Empty();
}

Projected TaskComplete(const JsonMembers& payload, const CodexRolloutContext& context) {
  // A closed cluster keeps its members until the next tracked event, so the timing still finds its
  // target when the token count came first. Before the first tracked event there is nothing to
  // amend.
  if (context.cluster.empty()) return Empty();
  auto nested = NestInArena("task", CodexTurnTimingExtension{AsDouble(Ext::Num(payload, "duration_ms")),
                                                             AsDouble(Ext::Num(payload, "time_to_first_token_ms"))});
  if (!nested) return nested.error();
  return Amend(context.cluster.front().event_id, std::move(*nested));
}

// Gives no event: it only queues the call id for a later web_search_call line that has none. An id
// seen before is ignored, even after it has left the queue, so a repeated line cannot shift the
// pairing.
void WebSearchEnd(const JsonMembers& payload, CodexRolloutContext& context) {
  auto call_id = Ext::Str(payload, "call_id");
  // One lookup: the insertion tells whether the id was queued before.
  if (!call_id || !context.seen_web_search_calls.insert(*call_id).second) return;
  context.pending_web_search_calls.push_back(std::move(*call_id));
}

// The reported input includes cached and cache-written tokens, so both are taken off to get the
// net input, and the total adds each part once. Input 1000, cached 600, cache write 100 and output
// 50 give net input 300 and total 600 + 100 + 300 + 50 = 1050. Reasoning tokens are stored but not
// added to the total.
CodexRolloutEvents::TurnUsage ComputeUsage(const JsonNode& last_usage, std::optional<int64_t> context_window,
                                           const std::optional<std::string>& model) {
  const JsonMembers members(last_usage);
  const auto input = Ext::Num(members, "input_tokens");
  const auto cached = Ext::Num(members, "cached_input_tokens");
  const auto cache_write_reported = Ext::Num(members, "cache_write_input_tokens");
  const auto output = Ext::Num(members, "output_tokens");
  const auto reasoning = Ext::Num(members, "reasoning_output_tokens");
  // A missing, zero or negative count is treated as no cache write, so it can neither raise the
  // net input nor appear in the result.
  const int64_t cache_write = cache_write_reported.value_or(0) >= 1 ? *cache_write_reported : 0;

  auto usage = std::make_shared<schema::TokenUsage>();
  CodexRolloutEvents::TurnUsage result;
  const bool reported = input || cached || output || cache_write >= 1;
  // With no counts at all the usage stays empty, without even the model or the context window.
  // Reasoning tokens alone get past this check, but then no total is set.
  if (!reported && !reasoning) {
    result.usage = std::move(usage);
    return result;
  }
  int64_t net_input = 0;
  if (input) {
    // Clamped at zero for reports where the cached part exceeds the input: input 100 and cached
    // 150 give net input 0, and the total then counts the 150 cached tokens plus any output.
    net_input = std::max<int64_t>(0, SaturatingSub(SaturatingSub(*input, cached.value_or(0)), cache_write));
    usage->set_input_tokens(net_input);
  }
  if (output) usage->set_output_tokens(*output);
  if (reported) {
    usage->set_total_tokens(
        SaturatingAdd(SaturatingAdd(SaturatingAdd(cached.value_or(0), cache_write), net_input), output.value_or(0)));
  }
  if (cached) usage->set_cached_input_tokens(*cached);
  if (reasoning) usage->set_reasoning_tokens(*reasoning);
  if (model) usage->set_model(*model);
  if (context_window) {
    (*usage->mutable_additional_counts()->mutable_fields())["model_context_window"].set_number_value(
        static_cast<double>(*context_window));
  }
  result.usage = std::move(usage);
  if (cache_write >= 1) result.cache_creation_tokens = cache_write;
  return result;
}

Projected TokenCount(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  // One cluster is charged once: after the first usable report, later ones are ignored until Track
  // starts a new cluster. A report without "info" or "last_token_usage" returns below without
  // closing it, so the next one can still count.
  if (context.cluster.empty() || context.cluster_closed) return Empty();
  auto info = Ext::Obj(payload, "info");
  if (!info) return Empty();
  const JsonMembers info_members(*info);
  auto last = Ext::Obj(info_members, "last_token_usage");
  if (!last) return Empty();
  CodexRolloutEvents::TurnUsage usage =
      ComputeUsage(*last, Ext::Num(info_members, "model_context_window"), context.model);

  const auto& cluster = context.cluster;
  // The owner is the first member that is not thinking; a cluster of nothing but thinking falls
  // back to its first member.
  auto owner = std::find_if(cluster.begin(), cluster.end(), [](const CodexRolloutContext::ClusterMember& member) {
    return member.event_type != "AssistantThinkingGenerated";
  });
  if (owner == cluster.end()) owner = cluster.begin();
  auto targets = std::make_shared<std::vector<UsageTarget>>();
  targets->reserve(cluster.size());
  for (auto member = cluster.begin(); member != cluster.end(); ++member) {
    // The last value is false for the owner and true for the rest: thinking, text and tool call
    // give true, false, true.
    targets->push_back(
        UsageTarget{member->event_id, std::string(member->event_type), member->tool_name, member != owner});
  }
  // Closed rather than cleared, because the members are still read below and by a later
  // task_complete.
  context.cluster_closed = true;

  const json::Guid anchor = cluster.front().event_id;
  CanonicalEvent event = record.Event(UsageApplied{std::move(usage.usage), anchor, usage.cache_creation_tokens,
                                                   std::move(targets)});
  // The id is derived from the cluster's first event instead of this line, so it stays the same
  // whichever token_count line supplies the numbers.
  event.event_id = TranscriptIds::Sibling(anchor, "usage-backfill");
  return One(std::move(event));
}

Projected Compacted(const std::optional<JsonMembers>& payload, const Record& record) {
  std::optional<JsonNode> history;
  if (payload) history = Ext::Prop(*payload, "replacement_history");
  std::optional<std::string> encrypted;
  if (history && history->kind() == Kind::kArray) {
    for (const JsonNode& entry : history->Items()) {
      const JsonMembers members(entry);
      if (Ext::Str(members, "type") != "compaction") continue;
      // The assignment is intended: the search ends at the first compaction entry that has
      // encrypted content, and one without it does not stop the loop.
      if ((encrypted = Ext::Str(members, "encrypted_content"))) break;
    }
  }
  return One(record.Event(CompactionHistoryBound::Build(history, std::move(encrypted))));
}

Projected ResponseItem(const JsonMembers& payload, const Record& record, CodexRolloutContext& context) {
  const auto type = Ext::StrView(payload, "type");
  if (!type) return Empty();
  if (*type == CodexRecordText::kMessage) return Message(payload, record, context);
  if (*type == "agent_message") return AgentMessage(payload, record, context);
  if (*type == "reasoning") return Reasoning(payload, record, context);
  if (*type == "function_call" || *type == "custom_tool_call") return ToolCall(payload, record, context);
  if (*type == "web_search_call") return WebSearch(payload, record, context);
  if (*type == "tool_search_call") return ToolSearch(payload, record, context);
  if (*type == "function_call_output" || *type == "custom_tool_call_output" || *type == "tool_search_output") {
    return Output(payload, record, context);
  }
  return Empty();
}

// `make_record` gives the line's record: only a usage report needs one, so
// the other kinds never hash the line or read its time.
template <class MakeRecord>
Projected EventMsg(const JsonMembers& payload, const MakeRecord& make_record, CodexRolloutContext& context) {
  const auto type = Ext::StrView(payload, "type");
  if (!type) return Empty();
  if (*type == "token_count") return TokenCount(payload, make_record(), context);
  if (*type == "exec_command_end") return ExecEnd(payload, context);
  if (*type == "patch_apply_end") return PatchEnd(payload, context);
  if (*type == "task_complete") return TaskComplete(payload, context);
  // Only changes the context, so control goes on to the empty result below.
  if (*type == "web_search_end") WebSearchEnd(payload, context);
  return Empty();
}

// Reads the line, picks the handler and turns a handler's error into a rejection. Lines of unknown
// type, or without a payload their handler needs, give the empty result.
std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, const json::DateTimeOffset& fallback_time,
                                                    CodexRolloutContext& context) {
  // The line outlives the document, which is dropped before returning.
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  // The members are views into the document held by `read`, which therefore has to stay in scope
  // until the handlers are done.
  const JsonMembers root(*read.document);
  const auto type = Ext::StrView(root, "type");
  if (!type) return Empty();

  // The facts its events share, made only for a line that may have events.
  auto make_record = [&root, line, &fallback_time] {
    Record record;
    record.raw_timestamp = Ext::StrView(root, "timestamp");
    record.time = TranscriptTime::TimeOf(record.raw_timestamp, fallback_time);
    record.id = TranscriptIds::CodexRecord(line);
    return record;
  };
  std::optional<JsonMembers> payload;
  if (auto node = Ext::Obj(root, "payload")) payload.emplace(*node);

  Projected result = Empty();
  if (*type == "session_meta") {
    if (!payload) return Empty();
    result = SessionMeta(*payload, make_record());
  } else if (*type == "turn_context") {
    if (payload) {
      auto model = Ext::Str(*payload, "model");
      // A payload without a model, or with an empty one, clears the earlier value, so later usage
      // is not credited to the model of a previous turn. Without a payload the model is kept.
      context.model = model && !model->empty() ? std::move(model) : std::nullopt;
    }
  } else if (*type == CodexRecordText::kResponseItem) {
    if (!payload) return Empty();
    result = ResponseItem(*payload, make_record(), context);
  } else if (*type == "event_msg") {
    if (!payload) return Empty();
    result = EventMsg(*payload, make_record, context);
  } else if (*type == "compacted") {
    // The one handler that also runs without a payload: a compaction is reported even when it
    // brings no history.
    result = Compacted(payload, make_record());
  }
  if (!result) return ProjectionResult::Reject(result.error().message);
  return std::move(*result);
}

}  // namespace
}  // namespace codex_rollout

// ---------------------------------------------------------------------------
// The context

std::string CodexRolloutContext::ClusterMember::ToString() const {
  return "ClusterMember { EventId = " + event_id.ToString() + ", EventType = " + std::string(event_type) +
         ", ToolName = " + tool_name.value_or("") + " }";
}

// Clears the pairing of commands with outputs, while the cluster, the model, the web search ids
// and the waiting patches carry over. An end line after this call no longer amends an output from
// before it; its facts wait as if no output had been seen.
void CodexRolloutContext::BeginBatch() {
  pending_exec_results.clear();
  result_event_ids.clear();
}

// Adds an assistant event to the cluster that the next token count is charged to. The check for a
// known id comes first, so reading a line again neither adds it twice nor reopens a closed cluster
// that holds it.
void CodexRolloutContext::Track(const CanonicalEvent& event) {
  for (const ClusterMember& member : cluster) {
    if (member.event_id == event.event_id) return;
  }
  // Clearing is put off until a new event arrives, which is what lets lines after the token count
  // still refer to the old members.
  if (cluster_closed) {
    cluster.clear();
    cluster_closed = false;
  }
  std::optional<std::string> tool_name;
  if (const auto* calls = std::get_if<std::shared_ptr<schema::AssistantToolCallsGenerated>>(&event.payload);
      calls && *calls && (*calls)->tool_calls_size() > 0) {
    // Only the first call's name is kept, which is enough here because the handlers put one call
    // in each message.
    tool_name = (*calls)->tool_calls(0).tool_name();
  }
  cluster.push_back(ClusterMember{event.event_id, event.event_type, std::move(tool_name)});
}

// A second result for a call replaces the first in place and keeps its position, so it does not
// count as newer when the oldest entry is dropped.
void CodexRolloutContext::StashPatch(const std::string& call_id, std::shared_ptr<google::protobuf::Struct> result) {
  for (auto& [id, waiting] : pending_patch_results) {
    if (id == call_id) {
      waiting = std::move(result);
      return;
    }
  }
  // Dropping the oldest entry before adding keeps the list within the limit, even for calls whose
  // output never arrives.
  if (pending_patch_results.size() >= kMaxPendingPatchResults) pending_patch_results.erase(pending_patch_results.begin());
  pending_patch_results.emplace_back(call_id, std::move(result));
}

std::shared_ptr<google::protobuf::Struct> CodexRolloutContext::TakePatch(const std::string& call_id) {
  for (auto entry = pending_patch_results.begin(); entry != pending_patch_results.end(); ++entry) {
    if (entry->first == call_id) {
      // Moved out before the erase, which destroys the entry. A result can be taken once; after
      // that, or for an unknown call, the answer is null.
      std::shared_ptr<google::protobuf::Struct> result = std::move(entry->second);
      pending_patch_results.erase(entry);
      return result;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The projector

CanonicalEvent CodexRolloutEvents::Record::Event(CanonicalPayload payload) const {
  CanonicalEvent event;
  // The type is read off the payload, so this has to come before the payload is moved.
  event.event_type = CanonicalEventTypes::Of(payload);
  event.payload = std::move(payload);
  // Each event made from one record gets the same id, so a handler that gives a second event, or
  // ties its event to another, must overwrite it.
  event.event_id = id;
  event.timestamp = time;
  if (raw_timestamp) event.record_timestamp.emplace(*raw_timestamp);
  return event;
}

CodexRolloutEvents::TurnUsage CodexRolloutEvents::Usage(const JsonNode& last_usage,
                                                        std::optional<int64_t> context_window,
                                                        const std::optional<std::string>& model) {
  return codex_rollout::ComputeUsage(last_usage, context_window, model);
}

// One shared instance serves every transcript; what differs between transcripts lives in the
// context from CreateContext.
const CodexRolloutEvents& CodexRolloutEvents::Instance() {
  static const CodexRolloutEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> CodexRolloutEvents::CreateContext(const std::optional<std::string>& session_id,
                                                                     const std::optional<std::string>& agent_id) const {
  (void)session_id;
  (void)agent_id;
  return std::make_unique<CodexRolloutContext>();
}

std::shared_ptr<const ProjectionResult> CodexRolloutEvents::Project(std::string_view line, int32_t line_number,
                                                                    const json::DateTimeOffset& fallback_time,
                                                                    TranscriptContext& base) const {
  (void)line_number;
  // The context must be one made by CreateContext: casting a reference to any other type throws
  // std::bad_cast.
  return codex_rollout::ProjectLine(line, fallback_time, dynamic_cast<CodexRolloutContext&>(base));
}

// Passes the address of a function-local static, which stays valid until the program shuts down.
void CodexTranscripts::Register() { TranscriptProjection::Register("codex", &CodexRolloutEvents::Instance()); }

}  // namespace drav
