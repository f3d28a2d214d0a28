#pragma once

// The "antigravity" projector: each line of a conversation's step
// transcript (transcript_full.jsonl, one trajectory step per line) becomes
// zero or more canonical events. A result step names no call: it is paired
// with a pending call of an earlier planner step by step order, or held
// until the planner line that issued its call arrives. Ids derive from the
// line text and every pairing is remembered in the context, so projecting
// a line again repeats its events exactly. Synthetic "USAGE" lines that the
// recorder adds become usage backfill events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace drav {

class AntigravityTranscriptEvents final : public ITranscriptProjection {
 public:
  static const AntigravityTranscriptEvents& Instance();

  // Usage ids are scoped by the session id, or "<session>:<agent>".
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `now` times an interrupt whose step has no time of its own. `context`
  // must come from CreateContext of this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& now,
                                                  TranscriptContext& context) const override;
};

struct AntigravityTranscripts {
  // Installs the "antigravity" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
