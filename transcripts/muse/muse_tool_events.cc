#include "transcripts/muse/muse_tool_events.h"

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_text.h"

namespace drav {

namespace {

using MuseExt = JsonElementExtensions;

google::protobuf::Value MuseNullValue() {
  google::protobuf::Value value;
  value.set_null_value(google::protobuf::NULL_VALUE);
  return value;
}

}  // namespace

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
  auto& field = (*extension.mutable_fields())["run_id"];
  if (run_id) {
    field.set_string_value(*run_id);
  } else {
    field = MuseNullValue();
  }
  return extension;
}

google::protobuf::Struct MuseExtension::Outcome(bool success, std::optional<int> exit_code,
                                                const std::optional<std::string>& reason) {
  google::protobuf::Struct extension;
  auto& fields = *extension.mutable_fields();
  fields["success"].set_bool_value(success);
  if (exit_code) {
    fields["exit_code"].set_number_value(*exit_code);
  } else {
    fields["exit_code"] = MuseNullValue();
  }
  if (reason) {
    fields["reason"].set_string_value(*reason);
  } else {
    fields["reason"] = MuseNullValue();
  }
  return extension;
}

google::protobuf::Struct MuseExtension::ToolResult(std::string_view text) {
  if (text.starts_with("tool failed:") || text.starts_with("tool denied:") ||
      text.starts_with("tool approval cancelled")) {
    return Outcome(false, std::nullopt, std::string(text));
  }
  if (text.starts_with('{')) {
    if (auto document = JsonDocument::View(text)) {
      const auto code = MuseExt::Num(document->Root(), "exit_code");
      if (code && *code >= std::numeric_limits<int32_t>::min() && *code <= std::numeric_limits<int32_t>::max()) {
        return Outcome(*code == 0, static_cast<int>(*code), std::nullopt);
      }
    }
  }
  return Outcome(true, std::nullopt, std::nullopt);
}

Result<google::protobuf::Struct> MuseToolEvents::ArgumentsOf(const std::optional<JsonNode>& args) {
  if (!args) return google::protobuf::Struct();
  if (args->kind() == JsonNode::Kind::kObject) return TranscriptText::StructOf(*args);
  auto text = args->StringValue();
  if (!text) return google::protobuf::Struct();
  if (auto document = JsonDocument::View(*text); document && document->Root().kind() == JsonNode::Kind::kObject) {
    return TranscriptText::StructOf(document->Root());
  }
  return TranscriptText::Wrap("arguments", *text);
}

Result<std::vector<CanonicalEvent>> MuseToolEvents::ToolCalls(const JsonNode& tool_calls, const MuseEnvelope& envelope,
                                                              const json::Guid& event_id, MuseContext& context) {
  auto message = std::make_shared<schema::AssistantToolCallsGenerated>();
  if (envelope.recorded) envelope.PayloadTime(0, *message->mutable_timestamp());
  for (const JsonNode& element : tool_calls.Items()) {
    if (element.kind() != JsonNode::Kind::kObject) continue;
    const JsonMembers members(element);
    auto call_id = MuseExt::Str(members, "call_id");
    auto name = MuseExt::Str(members, "name");
    if (!call_id || call_id->empty() || !name || name->empty()) continue;
    auto arguments = ArgumentsOf(MuseExt::Prop(members, "args"));
    if (!arguments) return arguments.error();
    schema::ToolCallInfo* call = message->add_tool_calls();
    call->set_tool_kind(std::string(MuseToolKinds::Of(*name)));
    call->set_call_id(std::move(*call_id));
    call->set_tool_name(std::move(*name));
    *call->mutable_arguments() = std::move(*arguments);
  }
  if (message->tool_calls_size() == 0) return std::vector<CanonicalEvent>{};
  (*message->mutable_extensions())["muse"] = MuseExtension::ToolCall(envelope.run_id);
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
    const int64_t index = MuseExt::Num(members, "tool_call_index").value_or(position);
    ++position;
    auto call_id = MuseExt::Str(members, "tool_call_id");
    if (!call_id || call_id->empty()) continue;
    std::string text = MuseExt::Str(members, "text").value_or("");
    const auto n = static_cast<int64_t>(events.size());
    auto message = std::make_shared<schema::ToolResultReceived>();
    message->set_call_id(std::move(*call_id));
    if (envelope.recorded) envelope.PayloadTime(n, *message->mutable_timestamp());
    (*message->mutable_extensions())["muse"] = MuseExtension::ToolResult(text);
    message->set_result(std::move(text));
    events.push_back(
        envelope.Event(std::move(message), TranscriptIds::MuseToolResult(stream_id, record_id, index), nullptr, n));
  }
  return events;
}

}  // namespace drav
