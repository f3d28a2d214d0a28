#pragma once

// The projector and the signal reader of a vendor key. Projectors and
// signal readers are immutable singletons that their vendor's parser
// registers once, at start-up, before the first lookup; a key that has none
// registered answers none, and the caller sends raw lines.

#include <array>
#include <optional>
#include <string_view>

#include "core/contracts/vendor_facts.h"
#include "transcripts/canonical_event.h"

namespace drav {

struct TranscriptProjection {
  // The keys that are not a harness's vendor id: the Grok Bot's chats and
  // the Muse assistant's sessions.
  static constexpr std::array<std::string_view, 2> kOtherKeys = {"grok-bot", "muse-assistant"};
  // The fourteen vendor keys, lower case: every harness's vendor id, then
  // the other keys.
  static constexpr std::array<std::string_view, kHarnessCount + kOtherKeys.size()> kKeys = [] {
    std::array<std::string_view, kHarnessCount + kOtherKeys.size()> keys{};
    for (size_t i = 0; i < kHarnessNameRows.size(); ++i) keys[i] = kHarnessNameRows[i].vendor_id;
    for (size_t i = 0; i < kOtherKeys.size(); ++i) keys[kHarnessNameRows.size() + i] = kOtherKeys[i];
    return keys;
  }();

  // The key lower-cased (Unicode, culture-free) and matched exactly.
  static const ITranscriptProjection* For(std::string_view vendor);
  // Installs (or, with null, removes) the projector of one of the keys;
  // false for any other key. `projector` outlives every lookup.
  static bool Register(std::string_view key, const ITranscriptProjection* projector);
};

struct TranscriptSignals {
  // The ids of the vendors whose transcript goes on the canonical route
  // (Claude Code's and OpenCode's) only, compared with case; none for every
  // other key, an absent one included.
  static const ILineSignalReader* For(const std::optional<std::string_view>& vendor);
  static bool Register(std::string_view key, const ILineSignalReader* reader);
};

}  // namespace drav
