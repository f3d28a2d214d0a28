#pragma once

// The values Pi events carry in their extensions under "pi": the session
// header's facts, an assistant turn's, a branch summary's, a tool result's
// and, nested in it, the summary of a subagent run report. Every key of a
// value is always written: an absent value as null, integers as doubles.
// The reading of a tool result's "details" lives here too. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "transcripts/json_element_extensions.h"

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace drav {

struct PiExtension {
  using Value = google::protobuf::Value;
  using Struct = google::protobuf::Struct;

  static Value Text(const std::optional<std::string>& text);
  static Value Number(std::optional<double> number);
  static Value Flag(std::optional<bool> flag);
  // The element converted value for value; null when absent. Fails for a
  // value a Struct cannot hold (a number beyond a double's range).
  static Result<Value> Json(const std::optional<JsonNode>& element);
  // The same over JSON text.
  static Result<Value> JsonText(const std::optional<std::string>& text);
  // Each builder below writes every key of its value into `out` (a
  // message's own field, so nothing is copied between arenas), replacing
  // what `out` held.
  static void Session(Struct& out, const std::optional<std::string>& cwd, std::optional<int64_t> version,
                      const std::optional<std::string>& parent_session);
  static void Turn(Struct& out, const std::optional<std::string>& provider, const std::optional<std::string>& model,
                   const std::optional<std::string>& stop_reason, const std::optional<std::string>& parent_id,
                   std::optional<double> cost);
  static void BranchSummary(Struct& out, const std::optional<std::string>& from_id,
                            const std::optional<std::string>& parent_id, const std::optional<std::string>& summary,
                            Value details, std::optional<bool> from_hook);
  static void ToolResult(Struct& out, std::optional<bool> success, const std::optional<std::string>& tool_name,
                         const std::optional<std::string>& details, Value details_json,
                         const std::optional<Struct>& subagent, const std::optional<std::string>& command,
                         std::optional<int64_t> exit_code, std::optional<bool> user_bash);
  // The condensed report of a subagent tool's runs.
  struct SubagentSummary {
    std::optional<std::string> mode;
    std::optional<std::string> agent_scope;
    std::optional<std::string> project_agents_dir;
    std::optional<int64_t> result_count;
    std::optional<int64_t> success_count;
    std::optional<int64_t> failure_count;
    std::optional<int64_t> input_tokens;
    std::optional<int64_t> output_tokens;
    std::optional<int64_t> cache_read_tokens;
    std::optional<int64_t> cache_write_tokens;
    std::optional<int64_t> context_tokens;
    std::optional<int64_t> turns;
    std::optional<double> cost;
    bool operator==(const SubagentSummary&) const = default;
  };
  static void Subagent(Struct& out, const SubagentSummary& summary);
};

// A tool result's "details" member (any kind, JSON null included; none when
// absent), read for the tool-result extension.
struct PiDetails {
  // A string as itself; a number or boolean as its JSON text; else none.
  static std::optional<std::string> DetailsText(const std::optional<JsonNode>& details);
  // An object that is "subagent" (any case) by name, has a string "mode" or
  // an array "results".
  static bool IsSubagent(const std::optional<std::string>& tool_name, const std::optional<JsonNode>& details);
  // An array or a non-report object as written; a subagent report with
  // "messages" taken out of each of its results' objects; else none.
  static std::optional<std::string> DetailsJson(const std::optional<std::string>& tool_name,
                                                const std::optional<JsonNode>& details);
  static std::optional<PiExtension::SubagentSummary> Subagent(const std::optional<std::string>& tool_name,
                                                              const std::optional<JsonNode>& details);
  // One result object of a report: by its exit code when it has one, else
  // by an error message, else by a stop reason of "error" or "aborted".
  static bool IsFailedSubagentResult(const JsonMembers& result);
};

}  // namespace drav
