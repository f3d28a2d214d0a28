/*
 * Builds the protobuf values stored under "pi" and condenses a tool result's details for them. The
 * builders open a Fields over the caller's Struct, which clears it, and then assign one key after
 * another through the Set helpers, which turn an absent optional into an explicit null. On the
 * reading side, IsSubagent decides whether details are a subagent report. DetailsJson and Subagent
 * both depend on that answer: the first trims the report's text, the second adds up its runs into
 * a SubagentSummary that PiExtension::Subagent can write. No state is kept between calls.
 */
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

// A protobuf Value with no kind set is not a JSON null, so null has to be set explicitly.
void SetNull(Value& value) { value.set_null_value(google::protobuf::NULL_VALUE); }

Value NullValue() {
  Value value;
  SetNull(value);
  return value;
}

void SetText(Value& value, const std::optional<std::string>& text) {
  if (text) {
    value.set_string_value(*text);
  } else {
    SetNull(value);
  }
}

void SetNumber(Value& value, std::optional<double> number) {
  if (number) {
    value.set_number_value(*number);
  } else {
    SetNull(value);
  }
}

void SetFlag(Value& value, std::optional<bool> flag) {
  if (flag) {
    value.set_bool_value(*flag);
  } else {
    SetNull(value);
  }
}

// Struct numbers are doubles, so a count is exact only up to 2^53 in size.
void SetCount(Value& value, std::optional<int64_t> number) {
  SetNumber(value, number ? std::optional<double>(static_cast<double>(*number)) : std::nullopt);
}

// The fields of a value being written, its earlier fields gone.
class Fields {
 public:
  // Keeps a reference into `out`, which must therefore outlive this object. Clearing here is what
  // makes a builder replace, not merge.
  explicit Fields(google::protobuf::Struct& out) : fields_(*out.mutable_fields()) { fields_.clear(); }
  // Creates the key when it is missing, with no kind set, so the returned value has to be
  // assigned, if only to null.
  Value& operator[](const char* key) { return fields_[key]; }

 private:
  google::protobuf::Map<std::string, Value>& fields_;
};

// Adds `value` into `sum` when present: absent until a value is seen.
// Integers wrap as the counts' unchecked sum does.
void AddInto(std::optional<int64_t>& sum, std::optional<int64_t> value) {
  // Added as unsigned because signed overflow is undefined in C++; the largest int64_t plus 1
  // becomes the smallest.
  if (value) sum = static_cast<int64_t>(static_cast<uint64_t>(sum.value_or(0)) + static_cast<uint64_t>(*value));
}
// A present 0 turns an absent sum into 0, so "reported as zero" stays distinct from "not
// reported".
void AddInto(std::optional<double>& sum, std::optional<double> value) {
  if (value) sum = sum.value_or(0) + *value;
}

}  // namespace
}  // namespace pi_extension

PiExtension::Value PiExtension::Text(const std::optional<std::string>& text) {
  Value value;
  pi_extension::SetText(value, text);
  return value;
}

PiExtension::Value PiExtension::Number(std::optional<double> number) {
  Value value;
  pi_extension::SetNumber(value, number);
  return value;
}

PiExtension::Value PiExtension::Flag(std::optional<bool> flag) {
  Value value;
  pi_extension::SetFlag(value, flag);
  return value;
}

// Converts from the element's source text, so it shares its path and its failures with JsonText.
// An absent element succeeds as null.
Result<PiExtension::Value> PiExtension::Json(const std::optional<JsonNode>& element) {
  if (!element) return pi_extension::NullValue();
  return ValueFromJsonText(element->source());
}

Result<PiExtension::Value> PiExtension::JsonText(const std::optional<std::string>& text) {
  if (!text) return pi_extension::NullValue();
  return ValueFromJsonText(*text);
}

void PiExtension::Session(Struct& out, const std::optional<std::string>& cwd, std::optional<int64_t> version,
                          const std::optional<std::string>& parent_session) {
  using namespace pi_extension;
  Fields fields(out);
  SetText(fields["cwd"], cwd);
  SetCount(fields["version"], version);
  SetText(fields["parent_session"], parent_session);
  // These two keys have no parameter behind them and are written as null so that the set of keys
  // stays fixed.
  SetNull(fields["source"]);
  SetNull(fields["pi_version"]);
}

void PiExtension::Turn(Struct& out, const std::optional<std::string>& provider, const std::optional<std::string>& model,
                       const std::optional<std::string>& stop_reason, const std::optional<std::string>& parent_id,
                       std::optional<double> cost) {
  using namespace pi_extension;
  Fields fields(out);
  SetText(fields["provider"], provider);
  SetText(fields["model"], model);
  SetText(fields["stop_reason"], stop_reason);
  SetText(fields["parent_id"], parent_id);
  SetNumber(fields["cost"], cost);
}

// `details` arrives already converted: Json and JsonText can fail, while this builder has no way
// to report an error.
void PiExtension::BranchSummary(Struct& out, const std::optional<std::string>& from_id,
                                const std::optional<std::string>& parent_id, const std::optional<std::string>& summary,
                                Value details, std::optional<bool> from_hook) {
  using namespace pi_extension;
  Fields fields(out);
  SetText(fields["from_id"], from_id);
  SetText(fields["parent_id"], parent_id);
  SetText(fields["summary"], summary);
  fields["details"] = std::move(details);
  SetFlag(fields["from_hook"], from_hook);
}

// `details` and `details_json` can hold the results of PiDetails::DetailsText and DetailsJson.
// DetailsText covers scalars and DetailsJson covers objects and arrays, so for one element at most
// one of them is present.
void PiExtension::ToolResult(Struct& out, std::optional<bool> success, const std::optional<std::string>& tool_name,
                             const std::optional<std::string>& details, Value details_json,
                             const std::optional<Struct>& subagent, const std::optional<std::string>& command,
                             std::optional<int64_t> exit_code, std::optional<bool> user_bash) {
  using namespace pi_extension;
  Fields fields(out);
  SetFlag(fields["success"], success);
  SetText(fields["tool_name"], tool_name);
  SetText(fields["details"], details);
  fields["details_json"] = std::move(details_json);
  Value& subagent_value = fields["subagent"];
  if (subagent) {
    *subagent_value.mutable_struct_value() = *subagent;
  } else {
    SetNull(subagent_value);
  }
  SetText(fields["command"], command);
  SetCount(fields["exit_code"], exit_code);
  SetFlag(fields["user_bash"], user_bash);
}

void PiExtension::Subagent(Struct& out, const SubagentSummary& s) {
  using namespace pi_extension;
  Fields fields(out);
  SetText(fields["mode"], s.mode);
  SetText(fields["agent_scope"], s.agent_scope);
  SetText(fields["project_agents_dir"], s.project_agents_dir);
  SetCount(fields["result_count"], s.result_count);
  SetCount(fields["success_count"], s.success_count);
  SetCount(fields["failure_count"], s.failure_count);
  SetCount(fields["input_tokens"], s.input_tokens);
  SetCount(fields["output_tokens"], s.output_tokens);
  SetCount(fields["cache_read_tokens"], s.cache_read_tokens);
  SetCount(fields["cache_write_tokens"], s.cache_write_tokens);
  SetCount(fields["context_tokens"], s.context_tokens);
  SetCount(fields["turns"], s.turns);
  SetNumber(fields["cost"], s.cost);
}

std::optional<std::string> PiDetails::DetailsText(const std::optional<JsonNode>& details) {
  if (!details) return std::nullopt;
  switch (details->kind()) {
    case JsonNode::Kind::kString:
      return details->StringValue();
    case JsonNode::Kind::kNumber:
    case JsonNode::Kind::kTrue:
    case JsonNode::Kind::kFalse:
      // The source text keeps the number as it was spelled: 1.50 stays "1.50".
      return std::string(details->source());
    default:
      return std::nullopt;
  }
}

bool PiDetails::IsSubagent(const std::optional<std::string>& tool_name, const std::optional<JsonNode>& details) {
  using pi_extension::Ext;
  // The kind is tested before the name, so a tool named "subagent" whose details are a string or
  // an array is not a report.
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
    // Finds the member that was read by where its text lies, not by name, since names may repeat.
    // This works because both views point into the same source text. Given two "results" members,
    // the earlier one differs in address and is copied whole.
    if (value.source().data() != results->source().data()) {
      writer.JsonText(value.source());
      continue;
    }
    writer.BeginArray();
    for (const JsonNode& run : value.Items()) {
      // Items that are not objects are kept as they are. For example,
      // [{"exitCode":0,"messages":[]},7] becomes [{"exitCode":0},7].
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
  // If the writer failed, the details are returned as written, with the messages still in them,
  // rather than as partial JSON.
  if (!writer.ok()) return std::string(details->source());
  return std::string(writer.text());
}

// The first signal present decides. With an exit code of 0 the run counts as successful even if it
// also has an error message; an empty error message is passed over and the stop reason decides.
bool PiDetails::IsFailedSubagentResult(const JsonMembers& result) {
  using pi_extension::Ext;
  if (const std::optional<int64_t> exit_code = Ext::Num(result, "exitCode")) return *exit_code != 0;
  if (const auto error = Ext::Str(result, "errorMessage"); error && !error->empty()) return true;
  const auto stop = Ext::Str(result, "stopReason");
  return stop == "error" || stop == "aborted";
}

// Adds up the runs of a report; none when the details are not a report or hold nothing to
// summarize.
std::optional<PiExtension::SubagentSummary> PiDetails::Subagent(const std::optional<std::string>& tool_name,
                                                                const std::optional<JsonNode>& details) {
  using pi_extension::AddInto;
  using pi_extension::Ext;
  if (!IsSubagent(tool_name, details)) return std::nullopt;
  const JsonMembers members(*details);
  PiExtension::SubagentSummary summary;
  const std::optional<JsonNode> results = Ext::Arr(members, "results");
  if (results) {
    // Set to zero only when there is a results array, so an empty array reports 0 runs while a
    // missing one leaves the counts absent. The increments below rely on these being engaged.
    summary.result_count = summary.success_count = summary.failure_count = 0;
    for (const JsonNode& run : results->Items()) {
      if (run.kind() != JsonNode::Kind::kObject) continue;
      const JsonMembers run_members(run);
      // Success and failure always add up to this count. Runs with exit codes 0 and 2 followed by
      // a plain string give 2 results, 1 success and 1 failure.
      ++*summary.result_count;
      ++*(IsFailedSubagentResult(run_members) ? summary.failure_count : summary.success_count);
      const std::optional<JsonNode> usage = Ext::Obj(run_members, "usage");
      // A run without usage is still counted above; it only adds nothing to the sums.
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
  // An object recognized by tool name alone may have none of the fields read here. It then gives
  // no summary instead of one full of nulls.
  if (summary == PiExtension::SubagentSummary{}) return std::nullopt;
  return summary;
}

}  // namespace drav
