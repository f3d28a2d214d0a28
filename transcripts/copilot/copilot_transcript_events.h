#pragma once

// The "copilot" projector: each line of a Copilot CLI session transcript
// (events.jsonl, one JSON object per line) becomes zero or more canonical
// events, or is rejected ("empty line", "not a JSON object", "not JSON:
// <reader message>"). Lines the recorder adds to these transcripts (the
// moved-from link, a VS Code request's usage and credits) are read too.
//
// A forked or migrated session starts with a copy of its parent's lines:
// they give nothing, and the parent's spend totals among them are kept so
// that the session reports only its own. Every event id is the line's
// record id or a sibling of it, so projecting a line again gives the same
// ids. The instance holds no state; the CopilotContext carries the rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/copilot/copilot_context.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

class CopilotTranscriptEvents final : public ITranscriptProjection {
 public:
  static const CopilotTranscriptEvents& Instance();

  // The session id is kept as Canonical(session_id); the agent id is not
  // read.
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector; the line
  // number serves only the copied-line test, the fallback time is not read.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;

  // The 32 lower-case digits of a GUID in any of its text notations, else
  // the text unchanged.
  static std::optional<std::string> Canonical(const std::optional<std::string>& text);
  // The time a text names (no offset: the machine's local time), else the
  // minimum time.
  static json::DateTimeOffset ParseTime(const std::optional<std::string>& text);

  // The line, of type `type`, was copied from the parent session (updates
  // the copied-line state of `context`).
  static bool IsCopiedFromParent(std::string_view type, const JsonMembers& data, const json::DateTimeOffset& time,
                                 int32_t line_number, CopilotContext& context);
};

struct CopilotTranscripts {
  // Installs the "copilot" projector in the registry; called once at
  // start-up.
  static void Register();
};

}  // namespace drav
