#pragma once

// The "grok-bot" projector: each line the Grok Bot watcher sends (a chat
// entry with "agentId" added) becomes the conversation it shows: what the
// user said, what the Bot said, its questions with the user's choice, the
// cards it showed, the permissions it asked for and the files it shared.
// Tool calls are not projected. Rejects "empty line", "not a JSON object"
// and "not JSON: <reader message>".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transcripts/canonical_event.h"

namespace drav {

class GrokBotContext final : public TranscriptContext {
 public:
  explicit GrokBotContext(std::string key) : key(std::move(key)) {}
  // The session id, or the session id, ":" and the agent id.
  const std::string key;
};

class GrokBotTranscriptEvents final : public ITranscriptProjection {
 public:
  static const GrokBotTranscriptEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // The line number is not read; `fallback_time` is the time of an entry
  // without a readable "timestampMs".
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;
};

struct GrokBotTranscripts {
  // Installs the "grok-bot" projector in the registry; called once at
  // start-up.
  static void Register();
};

}  // namespace drav
