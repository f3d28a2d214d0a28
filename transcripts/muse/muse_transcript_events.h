#pragma once

// The "muse" projector: each line of a Muse session log (session.jsonl)
// becomes zero or more canonical events, or is rejected ("empty line", "not
// a JSON object", "not JSON: <reader message>"). A line is one stored
// record, a retained frame carrying earlier records as JSON text, or a
// retained marker carrying none. Only the run events of the runtime session
// make events; model-configuration records set the model that later usage
// is attributed to. Event ids derive from the record's stream and record
// ids, so projecting a record again gives the same ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

class MuseContext;

class MuseTranscriptEvents final : public ITranscriptProjection {
 public:
  static const MuseTranscriptEvents& Instance();

  // A new MuseContext; the ids are not used.
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;

  // The events of one record object. A record whose tool arguments cannot
  // be converted gives none; what it changed in the context before stays.
  static std::vector<CanonicalEvent> SafeRecord(const JsonNode& record, const json::DateTimeOffset& fallback_time,
                                                MuseContext& context);
};

struct MuseTranscripts {
  // Installs the "muse" and "muse-assistant" projectors in the registry;
  // called once at start-up.
  static void Register();
};

}  // namespace drav
