#pragma once

// The "gemini" projector: each line of a Gemini CLI chat log (a message
// record of type "user" or "gemini", or a "$set" metadata update) becomes
// zero or more canonical events, or is rejected ("empty line", "not a JSON
// object", "not JSON: <reader message>"). The events of a record take ids
// from the record id and the part they stem from, so a record the CLI writes
// again gives the same ids for the parts it already had; the context
// remembers the ids the server has stored, and only the others are given
// again.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace google::protobuf {
class Struct;
}

namespace drav {

class GeminiContext final : public TranscriptContext {
 public:
  struct GuidLess {
    bool operator()(const json::Guid& a, const json::Guid& b) const { return a.bytes < b.bytes; }
  };

  void MarkPersisted(const json::Guid& event_id) override { persisted_ids.insert(event_id); }

  // Only grows.
  std::set<json::Guid, GuidLess> persisted_ids;
};

struct GeminiToolKinds {
  static std::string_view Of(const std::optional<std::string_view>& name);
};

struct GeminiExtension {
  // None when all three are none; members "display_name", "description",
  // "agent_id", each the text or a JSON null.
  static std::optional<google::protobuf::Struct> ToolCall(const std::optional<std::string>& display_name,
                                                          const std::optional<std::string>& description,
                                                          const std::optional<std::string>& agent_id);
  // "success" (status is "success") and "status".
  static std::optional<google::protobuf::Struct> ToolResult(const std::optional<std::string>& status);
};

class GeminiTranscriptEvents final : public ITranscriptProjection {
 public:
  static const GeminiTranscriptEvents& Instance();

  // Both arguments are ignored.
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // The line number is not read; `fallback_time` is the time of a record
  // without a readable timestamp. `context` must come from CreateContext of
  // this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;

  // A GUID's 32 lower-case digits; any other text unchanged.
  static std::optional<std::string> CanonicalId(const std::optional<std::string>& agent_id);
};

struct GeminiTranscripts {
  // Installs the "gemini" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
