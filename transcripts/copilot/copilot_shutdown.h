#pragma once

// When a Copilot CLI recording is over: a "session.shutdown" line that has
// stayed the transcript's last line for 30 s ends the recording; the parked
// ends see a transcript that ends on one.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct CopilotShutdown {
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kSettleTime{30};

  // The line is a JSON object whose "type" is "session.shutdown".
  static bool IsShutdownLine(std::string_view line);
  // The line's string "timestamp" (UTC when it names no offset) is at or
  // after `since`.
  static bool WrittenSince(std::string_view line, TimePoint since);
  // A main Copilot CLI recording (not a VS Code chat transcript).
  static bool TracksCopilotShutdown(std::string_view vendor, const std::optional<std::string>& agent_id,
                                    std::string_view transcript_path);
  // The mark after one drain pass that read `lines`: unchanged when the pass
  // read nothing but blank lines; kept (or set to `now`) while its last line
  // is a shutdown written since the recording connected (`since`); cleared
  // otherwise.
  static std::optional<TimePoint> CopilotShutdownAfter(std::optional<TimePoint> mark,
                                                       const std::vector<std::string>& lines, TimePoint now,
                                                       TimePoint since);
  static bool CopilotShutdownSettled(std::optional<TimePoint> mark, TimePoint now);
  // The transcript exists and its last non-blank line is a shutdown line.
  static bool EndsOnShutdown(std::string_view path);
};

}  // namespace drav
