#pragma once

// The "kiro" projector: each record of a Kiro session transcript (a
// "kind" and a "data" object per line: prompts, assistant messages, tool
// results, and the recorder's own usage backfill lines) becomes zero or
// more canonical events. Only prompts carry a time; every later record is
// dated at the last prompt's time (a tick more per event of an assistant
// record). Ids derive from the session, the message id and the event's
// place, or from the line when there is no message id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"

namespace drav {

struct KiroToolKinds {
  // The canonical kind of a Kiro tool name (exact names; "other" else).
  static std::string_view Of(std::string_view name);
};

class KiroTranscriptEvents final : public ITranscriptProjection {
 public:
  static const KiroTranscriptEvents& Instance();

  // Usage ids are scoped by the session id, or "<session>:<agent>".
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // The line number and the fallback time are not used. `context` must come
  // from CreateContext of this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback,
                                                  TranscriptContext& context) const override;
};

struct KiroTranscripts {
  // Installs the "kiro" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
