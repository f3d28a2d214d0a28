#pragma once

// The tool side of a Muse run: one AssistantToolCallsGenerated event per
// committed tool-call batch and one ToolResultReceived per committed result,
// the Muse tool kinds, and the "muse" extension values they carry (the run
// id on calls, the outcome read from a result's text on results).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/muse/muse_envelope.h"
#include "transcripts/muse/muse_run_usage.h"

namespace google::protobuf {
class Struct;
}

namespace drav {

struct MuseToolKinds {
  // Exact names: "bash" executes, "read_file" reads, ...; the rest "other".
  static std::string_view Of(const std::optional<std::string_view>& name);
};

// Each value is also written into the empty `into`: an extension entry of a
// message in its record's arena, which a Struct built apart would be copied
// into.
struct MuseExtension {
  static google::protobuf::Struct ToolCall(const std::optional<std::string>& run_id);
  static void ToolCall(const std::optional<std::string>& run_id, google::protobuf::Struct& into);
  // A denied, failed or cancelled tool fails with its text as the reason; a
  // JSON object with an int32 `exit_code` succeeds exactly at 0; anything
  // else succeeds without a code.
  static google::protobuf::Struct ToolResult(std::string_view text);
  static void ToolResult(std::string_view text, google::protobuf::Struct& into);
  static google::protobuf::Struct Outcome(bool success, std::optional<int> exit_code,
                                          const std::optional<std::string_view>& reason);
  static void Outcome(bool success, std::optional<int> exit_code, const std::optional<std::string_view>& reason,
                      google::protobuf::Struct& into);
};

struct MuseToolEvents {
  // None or one event; the run's usage is taken only when a call was
  // accepted. An argument object the Struct converter refuses fails the
  // whole batch, before any usage is taken.
  static Result<std::vector<CanonicalEvent>> ToolCalls(const JsonNode& tool_calls, const MuseEnvelope& envelope,
                                                       const json::Guid& event_id, MuseContext& context);
  static std::vector<CanonicalEvent> ToolResults(const JsonNode& results, const MuseEnvelope& envelope,
                                                 const std::string& stream_id, const std::string& record_id);
  // Reads into the empty `into` (the call's own field): an object as is, a
  // string holding a JSON object as that object, other text wrapped as
  // {"arguments": text}, anything else (or none) empty.
  static Result<void> ArgumentsOf(const std::optional<JsonNode>& args, schema::OrderedStruct& into);
};

}  // namespace drav
