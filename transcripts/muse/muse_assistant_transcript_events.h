#pragma once

// The "muse-assistant" projector: each line of a Muse assistant chat (one
// message of one turn: turn id, position, role, text, time) gives at most
// one canonical event, a user message, an assistant text or an assistant
// thought. Ids derive from the transcript, the turn and the position.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace drav {

class MuseAssistantContext final : public TranscriptContext {
 public:
  explicit MuseAssistantContext(std::string prefix) : prefix(std::move(prefix)) {}
  // The session id, with ":" and the agent id when there is one.
  const std::string prefix;
};

class MuseAssistantTranscriptEvents final : public ITranscriptProjection {
 public:
  static const MuseAssistantTranscriptEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;
};

}  // namespace drav
