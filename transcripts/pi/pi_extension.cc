#include "transcripts/pi/pi_extension.h"

#include <google/protobuf/struct.pb.h>

#include "core/base/ascii_text.h"
#include "core/json/writer.h"
#include "transcripts/canonical_event_json.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace pi_extension {
namespace {

using Ext = JsonElementExtensions;
using Value = google::protobuf::Value;

Value NullValue() {
  Value value;
  value.set_null_value(google::protobuf::NULL_VALUE);
  return value;
}

Value Count(std::optional<int64_t> number) {
  return PiExtension::Number(number ? std::optional<double>(static_cast<double>(*number)) : std::nullopt);
}

// Adds `value` into `sum` when present: absent until a value is seen.
// Integers wrap as the counts' unchecked sum does.
void AddInto(std::optional<int64_t>& sum, std::optional<int64_t> value) {
  if (value) sum = static_cast<int64_t>(static_cast<uint64_t>(sum.value_or(0)) + static_cast<uint64_t>(*value));
}
void AddInto(std::optional<double>& sum, std::optional<double> value) {
  if (value) sum = sum.value_or(0) + *value;
}

}  // namespace
}  // namespace pi_extension

PiExtension::Value PiExtension::Text(const std::optional<std::string>& text) {
  if (!text) return pi_extension::NullValue();
  Value value;
  value.set_string_value(*text);
  return value;
}

PiExtension::Value PiExtension::Number(std::optional<double> number) {
  if (!number) return pi_extension::NullValue();
  Value value;
  value.set_number_value(*number);
  return value;
}

PiExtension::Value PiExtension::Flag(std::optional<bool> flag) {
  if (!flag) return pi_extension::NullValue();
  Value value;
  value.set_bool_value(*flag);
  return value;
}

Result<PiExtension::Value> PiExtension::Json(const std::optional<JsonNode>& element) {
  if (!element) return pi_extension::NullValue();
  return ValueFromJsonText(element->source());
}

Result<PiExtension::Value> PiExtension::JsonText(const std::optional<std::string>& text) {
  if (!text) return pi_extension::NullValue();
  return ValueFromJsonText(*text);
}

PiExtension::Struct PiExtension::Block(std::vector<std::pair<std::string_view, Value>> entries) {
  Struct block;
  for (auto& [key, value] : entries) (*block.mutable_fields())[std::string(key)] = std::move(value);
  return block;
}

PiExtension::Struct PiExtension::Session(const std::optional<std::string>& cwd, std::optional<int64_t> version,
                                         const std::optional<std::string>& parent_session) {
  return Block({{"cwd", Text(cwd)},
                {"version", pi_extension::Count(version)},
                {"parent_session", Text(parent_session)},
                {"source", pi_extension::NullValue()},
                {"pi_version", pi_extension::NullValue()}});
}

PiExtension::Struct PiExtension::Turn(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model,
                                      const std::optional<std::string>& stop_reason,
                                      const std::optional<std::string>& parent_id, std::optional<double> cost) {
  return Block({{"provider", Text(provider)},
                {"model", Text(model)},
                {"stop_reason", Text(stop_reason)},
                {"parent_id", Text(parent_id)},
                {"cost", Number(cost)}});
}

PiExtension::Struct PiExtension::BranchSummary(const std::optional<std::string>& from_id,
                                               const std::optional<std::string>& parent_id,
                                               const std::optional<std::string>& summary, Value details,
                                               std::optional<bool> from_hook) {
  return Block({{"from_id", Text(from_id)},
                {"parent_id", Text(parent_id)},
                {"summary", Text(summary)},
                {"details", std::move(details)},
                {"from_hook", Flag(from_hook)}});
}

PiExtension::Struct PiExtension::ToolResult(std::optional<bool> success, const std::optional<std::string>& tool_name,
                                            const std::optional<std::string>& details, Value details_json,
                                            const std::optional<Struct>& subagent,
                                            const std::optional<std::string>& command, std::optional<int64_t> exit_code,
                                            std::optional<bool> user_bash) {
  Value subagent_value = pi_extension::NullValue();
  if (subagent) *subagent_value.mutable_struct_value() = *subagent;
  return Block({{"success", Flag(success)},
                {"tool_name", Text(tool_name)},
                {"details", Text(details)},
                {"details_json", std::move(details_json)},
                {"subagent", std::move(subagent_value)},
                {"command", Text(command)},
                {"exit_code", pi_extension::Count(exit_code)},
                {"user_bash", Flag(user_bash)}});
}

PiExtension::Struct PiExtension::Subagent(const SubagentSummary& s) {
  using pi_extension::Count;
  return Block({{"mode", Text(s.mode)},
                {"agent_scope", Text(s.agent_scope)},
                {"project_agents_dir", Text(s.project_agents_dir)},
                {"result_count", Count(s.result_count)},
                {"success_count", Count(s.success_count)},
                {"failure_count", Count(s.failure_count)},
                {"input_tokens", Count(s.input_tokens)},
                {"output_tokens", Count(s.output_tokens)},
                {"cache_read_tokens", Count(s.cache_read_tokens)},
                {"cache_write_tokens", Count(s.cache_write_tokens)},
                {"context_tokens", Count(s.context_tokens)},
                {"turns", Count(s.turns)},
                {"cost", Number(s.cost)}});
}

std::optional<std::string> PiDetails::DetailsText(const std::optional<JsonNode>& details) {
  if (!details) return std::nullopt;
  switch (details->kind()) {
    case JsonNode::Kind::kString:
      return details->StringValue();
    case JsonNode::Kind::kNumber:
    case JsonNode::Kind::kTrue:
    case JsonNode::Kind::kFalse:
      return std::string(details->source());
    default:
      return std::nullopt;
  }
}

bool PiDetails::IsSubagent(const std::optional<std::string>& tool_name, const std::optional<JsonNode>& details) {
  using pi_extension::Ext;
  if (!details || details->kind() != JsonNode::Kind::kObject) return false;
  if (tool_name && EqualsIgnoreAsciiCase(*tool_name, "subagent")) return true;
  const JsonMembers members(*details);
  return Ext::Str(members, "mode").has_value() || Ext::Arr(members, "results").has_value();
}

std::optional<std::string> PiDetails::DetailsJson(const std::optional<std::string>& tool_name,
                                                  const std::optional<JsonNode>& details) {
  if (!details) return std::nullopt;
  const JsonNode::Kind kind = details->kind();
  if (kind != JsonNode::Kind::kObject && kind != JsonNode::Kind::kArray) return std::nullopt;
  if (!IsSubagent(tool_name, details)) return std::string(details->source());
  const JsonMembers members(*details);
  const std::optional<JsonNode> results = pi_extension::Ext::Arr(members, "results");
  if (!results) return std::string(details->source());
  // The copy keeps every member (duplicates too) but the runs' messages;
  // the last "results" member is the one that is read.
  json::Writer writer(json::Options{});
  writer.BeginObject();
  const auto entries = details->Members();
  for (const auto& [name, value] : entries) {
    writer.Name(name);
    if (value.source().data() != results->source().data()) {
      writer.JsonText(value.source());
      continue;
    }
    writer.BeginArray();
    for (const JsonNode& run : value.Items()) {
      if (run.kind() != JsonNode::Kind::kObject) {
        writer.JsonText(run.source());
        continue;
      }
      writer.BeginObject();
      for (const auto& [run_name, run_value] : run.Members()) {
        if (run_name == "messages") continue;
        writer.Name(run_name);
        writer.JsonText(run_value.source());
      }
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  if (!writer.ok()) return std::string(details->source());
  return std::string(writer.text());
}

bool PiDetails::IsFailedSubagentResult(const JsonMembers& result) {
  using pi_extension::Ext;
  if (const std::optional<int64_t> exit_code = Ext::Num(result, "exitCode")) return *exit_code != 0;
  if (const auto error = Ext::Str(result, "errorMessage"); error && !error->empty()) return true;
  const auto stop = Ext::Str(result, "stopReason");
  return stop == "error" || stop == "aborted";
}

std::optional<PiExtension::SubagentSummary> PiDetails::Subagent(const std::optional<std::string>& tool_name,
                                                                const std::optional<JsonNode>& details) {
  using pi_extension::AddInto;
  using pi_extension::Ext;
  if (!IsSubagent(tool_name, details)) return std::nullopt;
  const JsonMembers members(*details);
  PiExtension::SubagentSummary summary;
  const std::optional<JsonNode> results = Ext::Arr(members, "results");
  if (results) {
    summary.result_count = summary.success_count = summary.failure_count = 0;
    for (const JsonNode& run : results->Items()) {
      if (run.kind() != JsonNode::Kind::kObject) continue;
      const JsonMembers run_members(run);
      ++*summary.result_count;
      ++*(IsFailedSubagentResult(run_members) ? summary.failure_count : summary.success_count);
      const std::optional<JsonNode> usage = Ext::Obj(run_members, "usage");
      if (!usage) continue;
      const JsonMembers counts(*usage);
      AddInto(summary.input_tokens, Ext::Num(counts, "input"));
      AddInto(summary.output_tokens, Ext::Num(counts, "output"));
      AddInto(summary.cache_read_tokens, Ext::Num(counts, "cacheRead"));
      AddInto(summary.cache_write_tokens, Ext::Num(counts, "cacheWrite"));
      AddInto(summary.context_tokens, Ext::Num(counts, "contextTokens"));
      AddInto(summary.turns, Ext::Num(counts, "turns"));
      AddInto(summary.cost, Ext::Dbl(counts, "cost"));
    }
  }
  summary.mode = Ext::Str(members, "mode");
  summary.agent_scope = Ext::Str(members, "agentScope");
  summary.project_agents_dir = Ext::Str(members, "projectAgentsDir");
  if (summary == PiExtension::SubagentSummary{}) return std::nullopt;
  return summary;
}

}  // namespace drav
