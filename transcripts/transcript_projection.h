#pragma once

// The projector and the signal reader of a vendor key. Projectors and
// signal readers are immutable singletons that their vendor's parser
// registers once, at start-up, before the first lookup; a key that has none
// registered answers none, and the caller sends raw lines.

#include <optional>
#include <string_view>

#include "transcripts/canonical_event.h"

namespace drav {

struct TranscriptProjection {
  // The fourteen vendor keys, lower case.
  static constexpr std::string_view kKeys[] = {"claude", "codex",          "copilot",      "cursor", "gemini",
                                               "grok",   "grok-bot",       "kiro",         "muse",   "muse-assistant",
                                               "mistral-vibe", "opencode", "pi",           "antigravity"};

  // The key lower-cased (Unicode, culture-free) and matched exactly.
  static const ITranscriptProjection* For(std::string_view vendor);
  // Installs (or, with null, removes) the projector of one of the keys;
  // false for any other key. `projector` outlives every lookup.
  static bool Register(std::string_view key, const ITranscriptProjection* projector);
};

struct TranscriptSignals {
  // "claude" and "opencode" only, compared with case; none for every other
  // key, an absent one included.
  static const ILineSignalReader* For(const std::optional<std::string_view>& vendor);
  static bool Register(std::string_view key, const ILineSignalReader* reader);
};

}  // namespace drav
