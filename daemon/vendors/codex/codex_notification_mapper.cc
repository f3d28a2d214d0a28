/*
 * Translates the notifications of a Codex app-server into event envelopes. Streaming deltas become
 * ephemeral envelopes that carry the item's whole text so far, and the item's completion brings a
 * final envelope built from the item itself. MapParams picks the handler by method name, and a
 * method it does not know gives no envelopes. The mapper keeps state between calls: accumulated
 * delta texts, the last token totals, the unknown types already logged and a shared render buffer.
 * Notifications must therefore be mapped one at a time and in the order they arrived.
 */
#include "daemon/vendors/codex/codex_notification_mapper.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/base/round_trip_time.h"
#include "core/base/unicode_space.h"
#include "core/json/element_access.h"
#include "core/json/json_kind.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "daemon/vendors/codex/codex_shell_command.h"
#include "transcripts/codex/codex_tool_kinds.h"

namespace drav {

using json::JsonElement;

namespace {

constexpr LogMessage kLogUnknownItemType{1706202201, LogLevel::kWarning, "LogUnknownItemType",
                                         "codex app-server: unmapped item type '{ItemType}' surfaced as a generic "
                                         "tool call"};

// An object's members (the last of a repeated name), found once for all the
// look-ups in it, each value read only when it is looked up: a look-up in
// the element itself reads the whole object. Empty when the element is no
// object.
using Members = json::MemberViews;

std::optional<std::string> MappedText(const Members& object, std::string_view name) { return object.String(name); }

std::optional<int64_t> MappedInteger(const Members& object, std::string_view name) { return object.Int64(name); }

// Asking for the kind along with the name makes a member of another kind look like a missing one,
// so callers handle both with a single check.
std::optional<JsonElement> MappedMemberOfKind(const Members& object, std::string_view name, JsonElement::Kind kind) {
  return object.Element(name, kind);
}

std::optional<JsonElement> MappedObject(const Members& object, std::string_view name) {
  return MappedMemberOfKind(object, name, JsonElement::Kind::kObject);
}

std::optional<JsonElement> MappedArray(const Members& object, std::string_view name) {
  return MappedMemberOfKind(object, name, JsonElement::Kind::kArray);
}

// A missing array reads as an empty one, so callers can loop over the result without testing it
// first.
std::vector<JsonElement> MappedElements(const std::optional<JsonElement>& array) {
  if (!array) return {};
  return json::ArrayOf(*array).value_or(std::vector<JsonElement>{});
}

void WriteTextOrNull(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.String(*text);
  } else {
    writer.Null();
  }
}

// Each rendering writes into `buffer`, the mapper's own: a writer's first
// growth of a buffer of its own clears more room than these texts take. A
// buffer grown past that by a long text (a large patch) is let go.
std::string Rendered(const json::Writer& writer, std::string& buffer) {
  // The text is copied out first because the writer wrote it into `buffer`, which the next line
  // may replace. A buffer of exactly 65536 bytes is kept; one byte more and it is let go.
  std::string text(writer.text());
  if (buffer.size() > 64 * 1024) buffer = std::string();
  return text;
}

// Both names are written even without a value, so an item that has no command but the directory /w
// gives {"command":null,"cwd":"/w"}.
std::string RenderCommandOpen(std::string& buffer, const std::optional<std::string>& command,
                              const std::optional<std::string>& cwd) {
  json::Writer writer(json::ContextOptions(), buffer);
  writer.BeginObject();
  writer.Name("command");
  WriteTextOrNull(writer, command);
  writer.Name("cwd");
  WriteTextOrNull(writer, cwd);
  writer.EndObject();
  return Rendered(writer, buffer);
}

std::string RenderWebSearchOpen(std::string& buffer, const Members& item) {
  json::Writer writer(json::ContextOptions(), buffer);
  writer.BeginObject();
  writer.Name("query");
  WriteTextOrNull(writer, MappedText(item, "query"));
  // Unlike the query, which is written as null when missing, an absent action is left out
  // altogether.
  if (const std::optional<JsonElement> action = MappedObject(item, "action")) {
    writer.Name("action");
    writer.Element(*action);
  }
  writer.EndObject();
  return Rendered(writer, buffer);
}

// Missing changes still give a well-formed {"changes":[]}. Only the three listed members of each
// change are carried over, and one that has no text is written as null, so every entry has the
// same shape.
std::string RenderChanges(std::string& buffer, const std::optional<JsonElement>& changes) {
  json::Writer writer(json::ContextOptions(), buffer);
  writer.BeginObject();
  writer.Name("changes");
  writer.BeginArray();
  for (const JsonElement& change : MappedElements(changes)) {
    writer.BeginObject();
    const Members members(change);
    for (std::string_view name : {"path", "kind", "diff"}) {
      writer.Name(name);
      WriteTextOrNull(writer, MappedText(members, name));
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return Rendered(writer, buffer);
}

// The dot stays even when a half is missing: server "fs" without a tool gives "fs.".
std::string McpToolName(const Members& item) {
  return MappedText(item, "server").value_or("") + "." + MappedText(item, "tool").value_or("");
}

// The member as Codex sent it: a string's text, an object's or array's JSON.
std::optional<std::string> MappedContent(const Members& item, std::string_view name) {
  const std::optional<std::string_view> member = item.Find(name);
  if (!member) return std::nullopt;
  // The kind is judged from the raw text before anything is parsed. Null, numbers and booleans
  // fall to the default case and count as no content, so "error":null on a successful call is not
  // taken for an error.
  const JsonElement::Kind kind = json::KindOfJsonText(*member);
  switch (kind) {
    case JsonElement::Kind::kString: return item.String(name);
    case JsonElement::Kind::kObject:
    case JsonElement::Kind::kArray: {
      const std::optional<JsonElement> value = item.Element(name, kind);
      return value ? std::optional<std::string>(std::string(value->text())) : std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Elements that are empty or not strings are skipped and add no blank line: ["a","",3,"b"] gives a
// and b on two lines.
std::string JoinStrings(const std::optional<JsonElement>& array) {
  std::string joined;
  bool first = true;
  for (const JsonElement& element : MappedElements(array)) {
    const std::optional<std::string> text = json::StringOf(element);
    if (!text || text->empty()) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

// Works like JoinStrings, but over objects, taking each one's "text"; a content part without text
// adds nothing.
std::string JoinTexts(const std::optional<JsonElement>& array) {
  std::string joined;
  bool first = true;
  for (const JsonElement& element : MappedElements(array)) {
    const std::optional<std::string> text = MappedText(Members(element), "text");
    if (!text || text->empty()) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

// The summary is used only when the content yields no text at all; the two are not mixed.
std::string RenderReasoning(const Members& item) {
  std::string content = JoinStrings(MappedArray(item, "content"));
  if (!content.empty()) return content;
  return JoinStrings(MappedArray(item, "summary"));
}

// The status decides first, then the exit code. An item with status "completed" and exitCode 1 is
// an error; without an exit code, a status other than these two is not. Comparing an empty
// optional with a literal is false, so a missing status needs no check of its own.
bool IsCommandError(const Members& item) {
  const std::optional<std::string> status = MappedText(item, "status");
  if (status == "failed" || status == "declined") return true;
  const std::optional<int64_t> exit_code = MappedInteger(item, "exitCode");
  return exit_code && *exit_code != 0;
}

// "itemId" and "delta" of a delta notification (the last of a repeated
// name, each only when a string), read in one pass of the reader over its
// params with nothing copied: a command's output delta may be large, and
// this is the busiest path of the mapping. Both are the strings' content as
// the params have it, escapes and all: the delta is unescaped once, into
// the item's text.
std::optional<std::pair<std::string_view, std::string_view>> DeltaOf(const JsonElement& params) {
  if (params.kind() != JsonElement::Kind::kObject) return std::nullopt;
  json::Reader reader(params);
  // The first read steps onto the opening brace; the loop then takes one name and its value per
  // round.
  if (!reader.Read()) return std::nullopt;
  std::optional<std::string_view> item_id;
  std::optional<std::string_view> delta;
  while (reader.Read() && reader.token() == json::Token::kPropertyName) {
    // Null for any other name, whose value is then read past without being kept.
    std::optional<std::string_view>* slot = reader.Text() == "itemId"  ? &item_id
                                            : reader.Text() == CodexNotificationMapper::kDeltaMember ? &delta
                                                                       : nullptr;
    if (!reader.Read()) return std::nullopt;
    if (slot != nullptr) {
      if (reader.token() == json::Token::kString) {
        *slot = reader.EscapedText();
      } else {
        // A later repeat that is not a string clears the earlier value, so {"delta":"a","delta":1}
        // counts as having no delta.
        slot->reset();
      }
    }
    // Passing over the whole value keeps names nested inside it from being taken for members of
    // the params.
    if (!reader.Skip()) return std::nullopt;
  }
  // The loop also ends when a read fails, so reaching the closing brace is what proves the object
  // was read to its end.
  if (reader.token() != json::Token::kEndObject || !item_id || !delta) return std::nullopt;
  return std::make_pair(*item_id, *delta);
}

// The envelopes of one notification, moved in: a braced list would copy
// each (an initializer list holds constants), a long delta's text with it.
template <class... Made>
std::vector<AcpEventEnvelope> Envelopes(Made&&... made) {
  std::vector<AcpEventEnvelope> envelopes;
  envelopes.reserve(sizeof...(Made));
  (envelopes.push_back(std::forward<Made>(made)), ...);
  return envelopes;
}

AcpEventEnvelope Envelope(std::string_view kind) {
  AcpEventEnvelope envelope;
  envelope.kind = std::string(kind);
  return envelope;
}

// The envelopes of one completed item carry its id and completion time.
struct CompletedItem {
  std::optional<std::string> id;
  std::optional<std::string> timestamp;

  // An item without an id or a usable time still gives an envelope, with those fields left empty.
  AcpEventEnvelope Of(std::string_view kind) const {
    AcpEventEnvelope made = Envelope(kind);
    made.timestamp_iso = timestamp;
    made.item_id = id;
    return made;
  }
  AcpEventEnvelope ToolOf(std::string_view kind) const {
    AcpEventEnvelope made = Of(kind);
    // The item's id doubles as the tool call id, which is what ties this result to the call
    // MapItemStarted opened under the same id.
    made.tool_call_id = id;
    return made;
  }
};

// A completed tool item's envelopes: its result, after its call for a file
// change or a web search; none for an item of another type.
std::optional<std::vector<AcpEventEnvelope>> MapCompletedTool(const std::optional<std::string>& type,
                                                              const Members& members, const CompletedItem& item,
                                                              std::string& render_buffer) {
  // Commands and MCP calls had their tool_call sent when the item started, so completion adds only
  // the result.
  if (type == "commandExecution") {
    AcpEventEnvelope made = item.ToolOf("tool_result");
    made.tool_result = MappedText(members, "aggregatedOutput").value_or("");
    made.tool_is_error = IsCommandError(members);
    return Envelopes(std::move(made));
  }
  if (type == "mcpToolCall") {
    AcpEventEnvelope made = item.ToolOf("tool_result");
    const std::optional<std::string> error = MappedContent(members, "error");
    // Error content wins over the result, and the next line makes sure that a tool result is set,
    // if only to an empty string. Having error content marks the call as failed whatever its
    // status says.
    made.tool_result = error ? error : MappedContent(members, "result");
    if (!made.tool_result) made.tool_result = std::string();
    made.tool_is_error = error.has_value() || MappedText(members, "status") == "failed";
    return Envelopes(std::move(made));
  }
  // MapItemStarted sends nothing for file changes, so the lasting call is made here, directly
  // ahead of its result. The result's text is simply the item's status.
  if (type == "fileChange") {
    AcpEventEnvelope call = item.ToolOf("tool_call");
    call.tool_name = "apply_patch";
    call.tool_input_json = RenderChanges(render_buffer, MappedArray(members, "changes"));
    call.tool_kind = "edit";
    AcpEventEnvelope result = item.ToolOf("tool_result");
    const std::optional<std::string> status = MappedText(members, "status");
    result.tool_result = status.value_or("");
    result.tool_is_error = status == "failed" || status == "declined";
    return Envelopes(std::move(call), std::move(result));
  }
  // As with a file change, call and result are both made at completion, in that order. Results
  // that are an array or object are passed on as their JSON text.
  if (type == "webSearch") {
    AcpEventEnvelope call = item.ToolOf("tool_call");
    call.tool_name = "web_search";
    call.tool_input_json = RenderWebSearchOpen(render_buffer, members);
    call.tool_kind = "fetch";
    AcpEventEnvelope result = item.ToolOf("tool_result");
    result.tool_result = MappedContent(members, "results").value_or("");
    return Envelopes(std::move(call), std::move(result));
  }
  // None tells MapItemCompleted that the type is not a tool known here, and it then falls back to
  // Unmapped.
  return std::nullopt;
}

}  // namespace

// Brings an item's text up to date before it is read or extended. A first delta may still sit
// unread inside the params kept by AccumulateText; it is unescaped here once, after which the
// params are released and the text stands alone.
std::string& CodexEphemeralAccumulator::TextOf(Item& item) {
  if (item.first_params.IsDefined()) {
    // Must come before the params are cleared on the next line, since the view points into their
    // text.
    json::AppendUnescaped(item.text, item.first_params.text().substr(item.first_at, item.first_size), nullptr);
    item.first_params = JsonElement();
  }
  return item.text;
}

// Returns the item's full text, not just the new part: after "Hel", a delta "lo" gives "Hello". An
// id not seen before starts from an empty text.
std::string CodexEphemeralAccumulator::Accumulate(const std::string& item_id, std::string_view escaped_delta) {
  std::string& buffer = TextOf(items_[item_id]);
  std::string snapshot;
  // JSON escapes are at least as long as what they stand for, so the escaped size is an upper
  // bound and the snapshot needs no second allocation.
  snapshot.reserve(buffer.size() + escaped_delta.size());
  snapshot = buffer;
  // The delta is unescaped once, into both.
  json::AppendUnescaped(buffer, escaped_delta, &snapshot);
  return snapshot;
}

// Does the work of Accumulate for a caller that owns the notification and already has the delta
// unescaped. `escaped_delta` must be a view into the text of `params`, because its position is
// found by subtracting pointers.
std::string CodexEphemeralAccumulator::AccumulateText(const std::string& item_id, std::string delta,
                                                      JsonElement&& params, std::string_view escaped_delta) {
  const auto [found, first] = items_.try_emplace(item_id);
  Item& item = found->second;
  // Many items may end after one delta, so the first is handed straight back and only its place in
  // the params is kept. For {"itemId":"i","delta":"Hi"} that is offset 23 and size 2. The offset
  // has to be taken before the params are moved.
  if (first) {
    item.first_at = static_cast<size_t>(escaped_delta.data() - params.text().data());
    item.first_size = escaped_delta.size();
    item.first_params = std::move(params);
    return delta;
  }
  // TextOf first adds the delta still held in the params, if there is one; appending without it
  // would lose the start of the text.
  std::string& buffer = TextOf(item);
  buffer.append(delta);
  return buffer;
}

// A counter that is missing reads as 0, so a total lacking some of them is still usable.
CodexTokenUsage CodexTokenUsage::FromTotal(const JsonElement& total) {
  const Members members(total);
  CodexTokenUsage usage;
  usage.input_tokens = MappedInteger(members, "inputTokens").value_or(0);
  usage.cached_input_tokens = MappedInteger(members, "cachedInputTokens").value_or(0);
  usage.cache_write_input_tokens = MappedInteger(members, "cacheWriteInputTokens").value_or(0);
  usage.output_tokens = MappedInteger(members, "outputTokens").value_or(0);
  usage.reasoning_output_tokens = MappedInteger(members, "reasoningOutputTokens").value_or(0);
  usage.total_tokens = MappedInteger(members, "totalTokens").value_or(0);
  return usage;
}

// Turns running totals into increments. With input totals of 100, 160 and 40, it reports 100 for
// the first, 60 for the second and 40 for the third, where the drop is taken as a restarted count.
std::optional<CodexTokenUsage> CodexUsageDeltaConverter::Convert(const CodexTokenUsage& reading) {
  // While a baseline is pending, the reading is only remembered. What was used before it is not
  // reported, and counting begins with the next one.
  if (baseline_pending) {
    baseline_pending = false;
    previous_ = reading;
    return std::nullopt;
  }
  // The new reading is stored before any of the returns below, so the next comparison is against
  // the latest totals even after a reset.
  const std::optional<CodexTokenUsage> old = std::exchange(previous_, reading);
  if (!old) return reading;
  const bool reset = reading.input_tokens < old->input_tokens ||
                     reading.cached_input_tokens < old->cached_input_tokens ||
                     reading.cache_write_input_tokens < old->cache_write_input_tokens ||
                     reading.output_tokens < old->output_tokens ||
                     reading.reasoning_output_tokens < old->reasoning_output_tokens ||
                     reading.total_tokens < old->total_tokens;
  // One counter going down is enough to report the whole reading as new. Past this line no counter
  // is below its old value, so no difference is negative.
  if (reset) return reading;
  return CodexTokenUsage{reading.input_tokens - old->input_tokens,
                         reading.cached_input_tokens - old->cached_input_tokens,
                         reading.cache_write_input_tokens - old->cache_write_input_tokens,
                         reading.output_tokens - old->output_tokens,
                         reading.reasoning_output_tokens - old->reasoning_output_tokens,
                         reading.total_tokens - old->total_tokens};
}

std::optional<std::string> CodexRender::IsoFromMs(std::optional<int64_t> ms) {
  // What a system-clock instant holds (nanoseconds in 64 bits, the years
  // 1677 to 2262); further out, no time.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  // One millisecond is 1,000,000 nanoseconds, so the limit is 9,223,372,036,854 ms either way. The
  // check comes before the conversion because a larger value would overflow the 64-bit count.
  constexpr int64_t kMinMs = -kMaxMs;
  if (!ms || *ms < kMinMs || *ms > kMaxMs) return std::nullopt;
  return FormatRoundTripUtc(std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms)));
}

// Writes the explanation, if it has visible text, and then one line per step, such as "-
// [completed] Run tests". A step without a status shows empty brackets, and one without text is
// left out.
std::optional<std::string> CodexRender::Plan(const std::optional<JsonElement>& plan,
                                             const std::optional<std::string>& explanation) {
  std::string text;
  if (explanation && !IsBlankText(*explanation)) {
    text += *explanation;
    text += '\n';
  }
  for (const JsonElement& entry : MappedElements(plan)) {
    const Members members(entry);
    const std::optional<std::string> step = MappedText(members, "step");
    if (!step || step->empty()) continue;
    text += "- [" + MappedText(members, "status").value_or("") + "] " + *step + "\n";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // With the trailing newlines gone, an update that had neither steps nor an explanation is empty
  // and gives none, so MapParams sends no plan for it.
  if (text.empty()) return std::nullopt;
  return text;
}

CodexNotificationMapper::CodexNotificationMapper(const ICodexModelSource& model, Logger logger)
    : model_(model), logger_(std::move(logger)) {}

// The params are only borrowed here, so delta texts are copied into the accumulator and nothing is
// moved out of the caller's element.
std::vector<AcpEventEnvelope> CodexNotificationMapper::Map(std::string_view method,
                                                           const std::optional<JsonElement>& params) {
  return MapParams(method, params, nullptr);
}

std::vector<AcpEventEnvelope> CodexNotificationMapper::Map(AcpNotification notification) {
  // AccumulateDelta moves both the params and their unescaped text out of the notification, so
  // both must be present. Otherwise the mapping goes on as if the params were borrowed.
  const bool has_text = notification.params_text && notification.params;
  return MapParams(notification.method ? std::string_view(*notification.method) : std::string_view(),
                   notification.params, has_text ? &notification : nullptr);
}

std::vector<AcpEventEnvelope> CodexNotificationMapper::MapParams(std::string_view method,
                                                                 const std::optional<JsonElement>& params,
                                                                 AcpNotification* taken) {
  // Missing params are replaced by an undefined element, in which the handlers find no members and
  // so return nothing.
  const JsonElement none;
  const JsonElement& p = params ? *params : none;
  if (method == "item/started") return MapItemStarted(p);
  if (method == "item/completed") return MapItemCompleted(p);
  if (method == "item/agentMessage/delta") return EphemeralText("assistant_text", p, taken);
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    return EphemeralText("assistant_thinking", p, taken);
  }
  if (method == "item/plan/delta") return EphemeralText("plan", p, taken);
  if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta") {
    return EphemeralToolProgress(p, taken);
  }
  // Carries the full list of changes each time and not a delta, so the accumulator is not
  // involved. The call is ephemeral; the completed item sends the lasting one under the same id.
  if (method == "item/fileChange/patchUpdated") {
    const Members members(p);
    const std::optional<std::string> item_id = MappedText(members, "itemId");
    const std::optional<JsonElement> changes = MappedArray(members, "changes");
    if (!item_id || !changes) return {};
    AcpEventEnvelope envelope = Envelope("tool_call");
    envelope.tool_call_id = item_id;
    envelope.tool_name = "apply_patch";
    envelope.tool_input_json = RenderChanges(render_buffer_, changes);
    envelope.tool_kind = "edit";
    envelope.ephemeral = true;
    envelope.item_id = item_id;
    return Envelopes(std::move(envelope));
  }
  // The plan arrives whole and belongs to no item, so the envelope is not ephemeral and has no
  // item id.
  if (method == "turn/plan/updated") {
    const Members members(p);
    std::optional<std::string> text = CodexRender::Plan(MappedArray(members, "plan"), MappedText(members, "explanation"));
    if (!text) return {};
    AcpEventEnvelope envelope = Envelope("plan");
    envelope.text = std::move(text);
    return Envelopes(std::move(envelope));
  }
  if (method == "thread/tokenUsage/updated") return MapTokenUsage(p);
  return {};
}

// Opens a tool call for commands and MCP tools only. Every other type returns nothing here and is
// reported when it completes.
std::vector<AcpEventEnvelope> CodexNotificationMapper::MapItemStarted(const JsonElement& params) {
  // Two levels are read: `fields` are the notification's params, which hold the start time, and
  // `members` are those of the item inside them.
  const Members fields(params);
  const Members members = fields.Object("item");
  if (!members.IsObject()) return {};
  const std::optional<std::string> id = MappedText(members, "id");
  const std::optional<std::string> type = MappedText(members, "type");
  AcpEventEnvelope envelope = Envelope("tool_call");
  envelope.tool_call_id = id;
  envelope.item_id = id;
  if (type == "commandExecution") {
    std::optional<std::string> script;
    // The command is reduced to its script first, and both the shown input and the tool kind are
    // taken from that. Without a command the script stays empty and is written as null.
    if (std::optional<std::string> command = MappedText(members, "command")) {
      script = codex::CodexShellCommand::Script(*command);
    }
    envelope.tool_name = "shell";
    envelope.tool_input_json = RenderCommandOpen(render_buffer_, script, MappedText(members, "cwd"));
    envelope.tool_kind = std::string(CodexToolKinds::Shell(script));
  } else if (type == "mcpToolCall") {
    envelope.tool_name = McpToolName(members);
    // Arguments are passed on as the JSON text Codex sent. If they are not an object, the envelope
    // has no tool input.
    if (const std::optional<JsonElement> arguments = MappedObject(members, "arguments")) {
      envelope.tool_input_json = std::string(arguments->text());
    }
    envelope.tool_kind = "other";
  } else {
    return {};
  }
  envelope.timestamp_iso = CodexRender::IsoFromMs(MappedInteger(fields, "startedAtMs"));
  return Envelopes(std::move(envelope));
}

std::vector<AcpEventEnvelope> CodexNotificationMapper::MapItemCompleted(const JsonElement& params) {
  const Members fields(params);
  const Members members = fields.Object("item");
  if (!members.IsObject()) return {};
  const std::optional<std::string> id = MappedText(members, "id");
  const std::optional<std::string> type = MappedText(members, "type");
  const std::optional<std::string> timestamp = CodexRender::IsoFromMs(MappedInteger(fields, "completedAtMs"));
  // Done before the type is looked at, so the streamed text of every completed item with an id is
  // freed. A later delta under the same id would start again from an empty text.
  if (id) accumulator_.Forget(*id);
  const CompletedItem item{.id = id, .timestamp = timestamp};
  // The final text comes from the item and not from the accumulated deltas, so it is complete even
  // when some or all deltas were not seen.
  if (type == "agentMessage" || type == "plan") {
    AcpEventEnvelope made = item.Of(type == "plan" ? "plan" : "assistant_text");
    made.text = MappedText(members, "text").value_or("");
    return Envelopes(std::move(made));
  }
  if (type == "reasoning") {
    AcpEventEnvelope made = item.Of("assistant_thinking");
    made.text = RenderReasoning(members);
    return Envelopes(std::move(made));
  }
  // The turn id sits beside the item in the params, not inside it. An envelope of this kind, not
  // ephemeral and with an item id, is what CodexEnvelopeTurns::Observe keeps.
  if (type == "userMessage") {
    AcpEventEnvelope made = item.Of("user_message");
    made.text = JoinTexts(MappedArray(members, "content"));
    made.turn_id = MappedText(fields, "turnId");
    return Envelopes(std::move(made));
  }
  if (std::optional<std::vector<AcpEventEnvelope>> mapped = MapCompletedTool(type, members, item, render_buffer_)) {
    return std::move(*mapped);
  }
  // The item was found to be an object above, so the dereferenced member has a value. It is looked
  // up again because Unmapped needs its raw JSON.
  return Envelopes(Unmapped(type, id, *MappedObject(fields, "item"), timestamp));
}

std::string CodexNotificationMapper::AccumulateDelta(const std::string& item_id, std::string_view escaped_delta,
                                                     AcpNotification* taken) {
  // Without an owned notification, the escaped view is unescaped straight into the item's text.
  // With one, the text already unescaped is reused.
  if (taken == nullptr) return accumulator_.Accumulate(item_id, escaped_delta);
  // `escaped_delta` is a view of the params taken here: it is not read
  // again after this.
  return accumulator_.AccumulateText(item_id, std::move(*taken->params_text), std::move(*taken->params),
                                     escaped_delta);
}

std::vector<AcpEventEnvelope> CodexNotificationMapper::EphemeralText(std::string_view kind, const JsonElement& params,
                                                                     AcpNotification* taken) {
  const std::optional<std::pair<std::string_view, std::string_view>> delta = DeltaOf(params);
  if (!delta) return {};
  std::string item_id;
  // The id is unescaped into a string of its own before the accumulator runs, because
  // AccumulateDelta may move away the params that `delta` points into.
  json::AppendUnescaped(item_id, delta->first, nullptr);
  AcpEventEnvelope envelope = Envelope(kind);
  envelope.text = AccumulateDelta(item_id, delta->second, taken);
  envelope.ephemeral = true;
  envelope.item_id = std::move(item_id);
  return Envelopes(std::move(envelope));
}

// Output streamed by a command or file change is shown as an ephemeral tool_result holding all
// output so far, under the id the final result will also carry.
std::vector<AcpEventEnvelope> CodexNotificationMapper::EphemeralToolProgress(const JsonElement& params,
                                                                             AcpNotification* taken) {
  const std::optional<std::pair<std::string_view, std::string_view>> delta = DeltaOf(params);
  if (!delta) return {};
  std::string item_id;
  json::AppendUnescaped(item_id, delta->first, nullptr);
  AcpEventEnvelope envelope = Envelope("tool_result");
  envelope.tool_result = AccumulateDelta(item_id, delta->second, taken);
  envelope.ephemeral = true;
  // Copied here and moved on the next line; the other way round, the tool call id would be left
  // without its value.
  envelope.tool_call_id = item_id;
  envelope.item_id = std::move(item_id);
  return Envelopes(std::move(envelope));
}

std::vector<AcpEventEnvelope> CodexNotificationMapper::MapTokenUsage(const JsonElement& params) {
  // Only the running "total" is read; the amount used since the last reading is worked out by the
  // converter.
  const std::optional<JsonElement> usage = MappedObject(Members(params), "tokenUsage");
  const std::optional<JsonElement> total = usage ? MappedObject(Members(*usage), "total") : std::nullopt;
  if (!total) return {};
  // Convert remembers the reading even when no envelope follows, so it has to see each total once
  // and in order.
  const std::optional<CodexTokenUsage> delta = usage_.Convert(CodexTokenUsage::FromTotal(*total));
  if (!delta) return {};
  // A total repeated unchanged gives a zero delta, and sending it would add an event that says
  // nothing.
  if (delta->IsZero()) return {};
  AcpEventEnvelope envelope = Envelope("token_usage");
  // The notification's own model is not consulted: usage is booked on the model that is current
  // when the reading arrives.
  envelope.model = model_.CurrentModel();
  envelope.usage_input_tokens = delta->input_tokens;
  envelope.usage_cached_input_tokens = delta->cached_input_tokens;
  envelope.usage_cache_write_input_tokens = delta->cache_write_input_tokens;
  envelope.usage_output_tokens = delta->output_tokens;
  envelope.usage_reasoning_tokens = delta->reasoning_output_tokens;
  return Envelopes(std::move(envelope));
}

AcpEventEnvelope CodexNotificationMapper::Unmapped(const std::optional<std::string>& type,
                                                   const std::optional<std::string>& id, const JsonElement& item,
                                                   const std::optional<std::string>& timestamp) {
  // The insert succeeds only for a type not seen before, so a type is logged once per mapper while
  // each of its items still gets an envelope. An item without a type is not logged and is named
  // "unknown".
  if (type && reported_types_.insert(*type).second) logger_.Log(kLogUnknownItemType, *type);
  AcpEventEnvelope envelope = Envelope("tool_call");
  envelope.tool_call_id = id;
  envelope.tool_name = type.value_or("unknown");
  // The whole item is passed on as the tool input, so what it holds stays visible even though its
  // type has no mapping.
  envelope.tool_input_json = std::string(item.text());
  envelope.tool_kind = "other";
  envelope.timestamp_iso = timestamp;
  envelope.item_id = id;
  return envelope;
}

}  // namespace drav
