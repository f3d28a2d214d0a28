#pragma once

// Kiro keeps each user turn's usage (credits, context share, tokens, model)
// in the session's metadata file beside the transcript, not in its lines.
// The anchor map takes it from there, keyed by the last message id of each
// turn; an anchor's assistant line is enriched with a "_drav_usage" object
// inside its "data", which the Kiro projection reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"

namespace drav {

struct KiroUsage {
  struct TurnUsage {
    double credits = 0;
    std::optional<double> context_pct;
    std::optional<int64_t> input_tokens;
    std::optional<int64_t> output_tokens;
    std::optional<std::string> model;
    bool operator==(const TurnUsage&) const = default;
  };
  // Anchors in the order of their first insertion; a later turn with the
  // same anchor replaces the value in place.
  using Anchors = json::Map<TurnUsage>;

  // The turns of the metadata text up to its first fault of shape.
  static Anchors AnchorMap(std::string_view metadata);
  // The line with "data"."_drav_usage" set when it is an AssistantMessage
  // whose message id is an anchor, written back compactly (member order and
  // number texts kept, strings re-escaped by the file writer's rules);
  // otherwise the line unchanged.
  static std::string EnrichLine(std::string_view line, const Anchors& anchors);
};

}  // namespace drav
