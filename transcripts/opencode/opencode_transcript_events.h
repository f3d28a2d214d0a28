#pragma once

// The "opencode" projector. OpenCode sessions are written by our live-ingest
// plug-in inside OpenCode, one JSON line per settled message: either a
// message with its parts ({"info": {...}, "parts": [...]}) or, for
// OpenCode v2, one flat message object (opencode_v2_message.h). Each line
// stands alone: the projector keeps nothing between lines, and projecting a
// line again gives the same events with the same ids.
//
// The events of one line share the message's creation time (or the caller's
// fallback time) as their base; the k-th event gets the base plus k ticks of
// 100 ns, so that sorting by time keeps their order. Usage rides on the
// first event of an assistant message only. A tool part becomes its call and
// result once it has settled ("completed" or "error"), never before.
//
// Rejections: "empty line", "not JSON: <parser message>", "not a JSON
// object", "time.created is out of range", and the converter's message for
// tool input nested deeper than a protobuf Struct can hold.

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

// OpenCode keeps nothing from line to line.
class OpenCodeContext final : public TranscriptContext {};

class OpenCodeTranscriptEvents final : public ITranscriptProjection {
 public:
  // The one shared instance.
  static const OpenCodeTranscriptEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // The line number and the context are not read.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;
};

struct OpenCodeTranscripts {
  // Installs the "opencode" projector and line-signal reader; called once
  // at start-up.
  static void Register();
};

}  // namespace drav
