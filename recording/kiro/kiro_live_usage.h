#pragma once

// Kiro's per-turn usage, kept in the session's metadata file (the
// transcript's path with ".json" for its extension), brought into the
// recorded stream while the transcript is drained: one synthetic
// "KiroUsageBackfilled" line per turn not sent yet, and the usage object of
// each turn's last assistant line. A failure adds nothing.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class OnceLog;
class RecorderLog;

// What the recorder keeps of a Kiro transcript: the turns whose usage line
// went out, and those the batch in flight carries.
struct KiroRecorderState {
  std::set<std::string, std::less<>> emitted_anchors;
  std::vector<std::string> pending_anchors;
};

struct KiroLiveUsage {
  static constexpr int64_t kBackfillLineBase = 2'000'000'000;

  // Appends the lines of the turns with credits or a context share whose
  // anchor is not emitted yet, numbered 2000000000 + the turn's place among
  // the anchors (a place whose number would not fit 32 bits is skipped),
  // and lists their anchors as pending; the count appended.
  static int32_t AppendKiroUsageBackfillLines(KiroRecorderState& state, std::vector<std::string>& lines,
                                              std::vector<int32_t>& line_numbers, const std::string& transcript_path,
                                              RecorderLog& log);
  static std::string BuildKiroUsageBackfillLine(std::string_view message_id, std::optional<double> context_pct,
                                                double credits);
  // The batch with its anchors' assistant lines enriched; the very same
  // lines when none mentions "AssistantMessage" (the file is then not read).
  static void EnrichKiroContextUsage(std::vector<std::string>& lines, const std::string& transcript_path, OnceLog& log);
};

}  // namespace drav
