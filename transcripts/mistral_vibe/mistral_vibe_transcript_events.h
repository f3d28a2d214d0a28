#pragma once

// The "mistral-vibe" projector: each line of a Mistral Vibe transcript (a
// legacy messages.jsonl chat message, or one history entry of the unified
// session store as the live transcript holds it) becomes zero or more
// canonical events, or is rejected ("empty line", "not a JSON object", "not
// JSON: <reader message>"). A line's events depend on that line alone; ids
// derive from the entry's own id, else from the line's number and text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace google::protobuf {
class Struct;
}

namespace drav {

class MistralVibeContext final : public TranscriptContext {};

struct MistralVibeToolKinds {
  // The effect's own kind word first ("shell" executes, ...), else ByName.
  static std::string_view Of(const std::optional<std::string_view>& kind, std::string_view name);
  static std::string_view ByName(std::string_view name);
};

struct MistralVibeExtension {
  // "child-" and then ASCII letters and digits only: those, lower-cased.
  static std::optional<std::string> AgentIdOf(const std::optional<std::string_view>& child_session_id);
  // {"agent_id": agent_id}, stored under "mistral_vibe".
  static google::protobuf::Struct ToolCall(std::string_view agent_id);
};

class MistralVibeTranscriptEvents final : public ITranscriptProjection {
 public:
  static const MistralVibeTranscriptEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // The context is not used.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;
};

struct MistralVibeTranscripts {
  // Installs the "mistral-vibe" projector in the registry; called once at
  // start-up.
  static void Register();
};

}  // namespace drav
