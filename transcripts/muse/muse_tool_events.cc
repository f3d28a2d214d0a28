/*
 * Turns the tool calls and tool results of a Muse run into canonical events. A call batch becomes
 * one message, whose arguments are read in place and which takes the run's pending usage; a result
 * batch becomes one event per result, with an outcome judged from the result's text. The extension
 * writers come in pairs, where the form that returns a Struct fills a fresh one through the form
 * that writes into a given one, so both give the same fields.
 */
#include "transcripts/muse/muse_tool_events.h"

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_text.h"

namespace drav {

namespace {

using MuseExt = JsonElementExtensions;

}  // namespace

// The views returned point at string literals, so they stay valid after the name is gone.
std::string_view MuseToolKinds::Of(const std::optional<std::string_view>& name) {
  if (!name) return "other";
  if (*name == "bash") return "execute";
  if (*name == "search") return "search";
  if (*name == "read_file") return "read";
  if (*name == "edit_file" || *name == "write_file") return "edit";
  if (*name == "web_fetch" || *name == "web_search") return "fetch";
  return "other";
}

google::protobuf::Struct MuseExtension::ToolCall(const std::optional<std::string>& run_id) {
  google::protobuf::Struct extension;
  ToolCall(run_id, extension);
  return extension;
}

// The key is written even without a run, as an explicit null, so readers find "run_id" on every
// call message.
void MuseExtension::ToolCall(const std::optional<std::string>& run_id, google::protobuf::Struct& into) {
  auto& field = (*into.mutable_fields())["run_id"];
  if (run_id) {
    field.set_string_value(*run_id);
  } else {
    field.set_null_value(google::protobuf::NULL_VALUE);
  }
}

google::protobuf::Struct MuseExtension::Outcome(bool success, std::optional<int> exit_code,
                                                const std::optional<std::string_view>& reason) {
  google::protobuf::Struct extension;
  Outcome(success, exit_code, reason, extension);
  return extension;
}

// All three keys are written each time; a missing code or reason is null rather than left out.
void MuseExtension::Outcome(bool success, std::optional<int> exit_code, const std::optional<std::string_view>& reason,
                            google::protobuf::Struct& into) {
  auto& fields = *into.mutable_fields();
  fields["success"].set_bool_value(success);
  if (exit_code) {
    fields["exit_code"].set_number_value(*exit_code);
  } else {
    fields["exit_code"].set_null_value(google::protobuf::NULL_VALUE);
  }
  if (reason) {
    fields["reason"].set_string_value(std::string(*reason));
  } else {
    fields["reason"].set_null_value(google::protobuf::NULL_VALUE);
  }
}

google::protobuf::Struct MuseExtension::ToolResult(std::string_view text) {
  google::protobuf::Struct extension;
  ToolResult(text, extension);
  return extension;
}

void MuseExtension::ToolResult(std::string_view text, google::protobuf::Struct& into) {
  // Tested before the JSON form, and only at the very start of the text: output that mentions
  // "tool failed:" further on is not a failure.
  if (text.starts_with("tool failed:") || text.starts_with("tool denied:") ||
      text.starts_with("tool approval cancelled")) {
    return Outcome(false, std::nullopt, text, into);
  }
  // The brace must be the first character. Text that starts with one but does not parse, or has no
  // usable code, falls through to the plain success below.
  if (text.starts_with('{')) {
    if (auto document = JsonDocument::View(text)) {
      const auto code = MuseExt::Num(document->Root(), "exit_code");
      // Checked before the cast to int: 4294967296 cut to 32 bits would be 0 and pass as a
      // reported exit code. Here it counts as no code, while 3 gives a failure with code 3.
      if (code && *code >= std::numeric_limits<int32_t>::min() && *code <= std::numeric_limits<int32_t>::max()) {
        return Outcome(*code == 0, static_cast<int>(*code), std::nullopt, into);
      }
    }
  }
  Outcome(true, std::nullopt, std::nullopt, into);
}

Result<void> MuseToolEvents::ArgumentsOf(const std::optional<JsonNode>& args, schema::OrderedStruct& into) {
  if (!args) return {};
  if (args->kind() == JsonNode::Kind::kObject) return ToolArguments::From(*args, into);
  auto text = args->StringValue();
  if (!text) return {};
  // Only an object is unpacked. The string {"a":1} gives the field a, while [1] or plain text is
  // kept whole under "arguments".
  if (auto document = JsonDocument::View(*text); document && document->Root().kind() == JsonNode::Kind::kObject) {
    return ToolArguments::From(document->Root(), into);
  }
  ToolArguments::Wrap("arguments", std::string_view(*text), into);
  return {};
}

Result<std::vector<CanonicalEvent>> MuseToolEvents::ToolCalls(const JsonNode& tool_calls, const MuseEnvelope& envelope,
                                                              const json::Guid& event_id, MuseContext& context) {
  auto message = envelope.arena.Make<schema::AssistantToolCallsGenerated>();
  if (envelope.recorded) envelope.PayloadTime(0, *message->mutable_timestamp());
  for (const JsonNode& element : tool_calls.Items()) {
    if (element.kind() != JsonNode::Kind::kObject) continue;
    const JsonMembers members(element);
    auto call_id = MuseExt::Str(members, "call_id");
    auto name = MuseExt::Str(members, "name");
    // Must come before add_tool_calls, which appends at once; a call skipped after it would stay
    // in the batch as an empty entry.
    if (!call_id || call_id->empty() || !name || name->empty()) continue;
    schema::ToolCallInfo* call = message->add_tool_calls();
    // Read straight into the call, which lies in the record's arena.
    if (auto read = ArgumentsOf(MuseExt::Prop(members, "args"), *call->mutable_arguments()); !read) {
      return read.error();
    }
    // The kind is read from the name, so this has to precede the move of the name below.
    call->set_tool_kind(std::string(MuseToolKinds::Of(*name)));
    call->set_call_id(std::move(*call_id));
    call->set_tool_name(std::move(*name));
  }
  if (message->tool_calls_size() == 0) return std::vector<CanonicalEvent>{};
  MuseExtension::ToolCall(envelope.run_id, (*message->mutable_extensions())["muse"]);
  auto usage = MuseRunUsage::Take(envelope.run_id, context);
  std::vector<CanonicalEvent> events;
  events.push_back(envelope.Event(std::move(message), event_id, std::move(usage), 0));
  return events;
}

std::vector<CanonicalEvent> MuseToolEvents::ToolResults(const JsonNode& results, const MuseEnvelope& envelope,
                                                        const std::string& stream_id, const std::string& record_id) {
  std::vector<CanonicalEvent> events;
  int64_t position = 0;
  for (const JsonNode& element : results.Items()) {
    const JsonMembers members(element);
    // The fallback index is the place in the array, and skipped elements count too. Of three
    // results without an index whose second has no call id, the third gets index 2 in its event
    // id, although it is the second event (n = 1).
    const int64_t index = MuseExt::Num(members, "tool_call_index").value_or(position);
    ++position;
    auto call_id = MuseExt::Str(members, "tool_call_id");
    if (!call_id || call_id->empty()) continue;
    std::string text = MuseExt::Str(members, "text").value_or("");
    const auto n = static_cast<int64_t>(events.size());
    auto message = envelope.arena.Make<schema::ToolResultReceived>();
    message->set_call_id(std::move(*call_id));
    if (envelope.recorded) envelope.PayloadTime(n, *message->mutable_timestamp());
    // Reads the text, so it must run before the text is moved into the result.
    MuseExtension::ToolResult(text, (*message->mutable_extensions())["muse"]);
    message->set_result(std::move(text));
    events.push_back(
        envelope.Event(std::move(message), TranscriptIds::MuseToolResult(stream_id, record_id, index), nullptr, n));
  }
  return events;
}

}  // namespace drav
