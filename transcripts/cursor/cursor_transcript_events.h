#pragma once

// The "cursor" projector: each line of a Cursor agent transcript (one
// message per line: a role and a list of content blocks) becomes zero or
// more canonical events, or is rejected ("empty line", "not a JSON object",
// "not JSON: <reader message>", "no session id to scope the line's ids").
// A line carries no time and no id of its own: ids are derived from the
// session (and agent), the line number and the block's place, so projecting
// a line again gives the same ids; times are the line's observed time, or
// the time stamp Cursor wraps around the person's words.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace drav {

struct CursorToolKinds {
  // The canonical kind of a Cursor tool name (exact names; "other" else).
  static std::string_view Of(std::string_view name);
};

class CursorTranscriptEvents final : public ITranscriptProjection {
 public:
  static const CursorTranscriptEvents& Instance();

  // The ids' scope is the session id, or "<session>:<agent>" with an agent.
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& observed_time,
                                                  TranscriptContext& context) const override;
};

struct CursorTranscripts {
  // Installs the "cursor" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
