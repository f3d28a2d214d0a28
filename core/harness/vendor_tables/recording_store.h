#pragma once

// The directory under which a vendor keeps its transcripts for one person
// or account (its "store"), and whether a transcript lies in it. A resume is
// refused when the store recorded for an agent is not the one its vendor
// would use now.

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/harness_registry.h"

namespace drav {

struct RecordingStore {
  // Claude Code and Codex derive their store from the transcript path only
  // (none without one); Cursor and OpenCode answer their home or data
  // directory when the transcript lies in it (or none is given). Vendors
  // without a store, or whose files are not known here yet, answer none.
  static std::optional<std::string> Of(HarnessId vendor, const std::optional<std::string>& transcript_path,
                                       const HarnessRegistry& registry);

  // <D>/projects/<project>/<session>.jsonl -> D, physical.
  static std::optional<std::string> ClaudeStore(const std::optional<std::string>& transcript_path);
  // <H>/sessions/<yyyy>/<mm>/<dd>/rollout-….jsonl -> H, physical.
  static std::optional<std::string> CodexStore(const std::optional<std::string>& transcript_path);
  // The physical root, when no transcript is given or the transcript's
  // physical directory lies in it (compared exactly, as Linux paths are).
  static std::optional<std::string> Rooted(const std::optional<std::string>& root,
                                           const std::optional<std::string>& transcript_path);
  // Exactly `count` ASCII digits.
  static bool Digits(std::string_view text, size_t count);
};

}  // namespace drav
