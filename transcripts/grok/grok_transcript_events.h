#pragma once

// The "grok" projector: each line of a Grok CLI session log (updates.jsonl,
// one JSON-RPC notification per line) becomes zero or more canonical events,
// or is rejected ("empty line", "not a JSON object", "not JSON: <reader
// message>", "timestamp out of range"). The ACP "session/update" lines carry
// the conversation; the CLI's own session-update lines carry each finished
// turn's token usage, one CodexUsageBackfilled event per model, attached to
// the turn's anchor event. Event ids derive from the line's own event id, or
// from its number and text, so projecting a line again gives the same ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace drav {

// The event a turn's usage is attached to.
struct GrokTurnAnchor {
  json::Guid event_id;
  std::string event_type;
  bool operator==(const GrokTurnAnchor&) const = default;
  std::string ToString() const;
};

class GrokContext final : public TranscriptContext {
 public:
  explicit GrokContext(bool is_subagent) : is_subagent(is_subagent) {}

  std::optional<std::string> prompt_id;
  std::optional<GrokTurnAnchor> anchor;
  // The highest running total of the current turn.
  int64_t peak_total_tokens = 0;
  // Usage is recorded for top-level sessions only.
  const bool is_subagent;
};

struct GrokToolKinds {
  // "list" reads, "write" edits, the rest kept; then the ACP kinds' rules.
  static std::optional<std::string> Of(const std::optional<std::string_view>& kind);
};

class GrokTranscriptEvents final : public ITranscriptProjection {
 public:
  static const GrokTranscriptEvents& Instance();

  // A subagent's transcript is one created with an agent id.
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector; `fallback_time`
  // is the time of a line that carries none.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;
};

struct GrokTranscripts {
  // Installs the "grok" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
