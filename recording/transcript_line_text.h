#pragma once

// A little meaning read out of one raw transcript line through its vendor's
// record text reader (transcripts/<vendor>/): the person's and the agent's
// text (for titles), whether the line is a conversation event, and whether
// it is a real turn (the gate that keeps a main transcript's first lines
// back). Stateless; a malformed line answers none or false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class OnceLog;
class RecorderLog;
struct WatchState;

struct TranscriptLineText {
  // Held-back lines are released at this many.
  static constexpr size_t kFlushThreshold = 10;

  static bool IsRealTurnLine(std::string_view line, std::string_view vendor, OnceLog& log);
  static bool ShouldFlushBuffer(const std::vector<std::string>& held, std::string_view vendor, OnceLog& log);
  // Whether the lines of the file after the first `sent` hold a real turn;
  // false for a missing file, true when it cannot be read otherwise.
  static bool UnsentLinesHoldRealTurn(const std::string& path, int32_t sent, std::string_view vendor, OnceLog& log);
  static void SetFirstUserText(WatchState& state, const std::string& text, RecorderLog& log);
  static std::optional<std::string> TryExtractAssistantText(std::string_view line, std::string_view vendor);
  static std::optional<std::string> TryExtractUserText(std::string_view line, std::string_view vendor, OnceLog& log);
  static bool IsEvent(std::string_view line, std::string_view vendor);
};

}  // namespace drav
