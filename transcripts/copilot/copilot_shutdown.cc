/*
 * Decides when a session has ended by its transcript. The caller holds the mark, the time a
 * closing shutdown line was first seen: CopilotShutdownAfter updates it with each batch of lines,
 * and CopilotShutdownSettled tells when it has stood long enough. EndsOnShutdown instead judges a
 * whole file, without regard to time.
 */
#include "transcripts/copilot/copilot_shutdown.h"

#include "core/harness/copilot/copilot_paths.h"
#include "core/json/element_access.h"
#include "core/json/values.h"
#include "transcripts/copilot/copilot_run_boundary.h"

namespace drav {

namespace {

bool IsBlankCopilotLine(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

bool CopilotShutdown::IsShutdownLine(std::string_view line) {
  if (line.find("session.shutdown") == std::string_view::npos) return false;
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return false;
  const json::JsonElement* type = root->Find("type");
  return type != nullptr && json::StringOf(*type) == "session.shutdown";
}

bool CopilotShutdown::WrittenSince(std::string_view line, TimePoint since) {
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return false;
  const json::JsonElement* stamp = root->Find("timestamp");
  if (stamp == nullptr) return false;
  const std::optional<std::string> text = json::StringOf(*stamp);
  if (!text) return false;
  const std::optional<json::DateTimeOffset> at =
      json::DateTimeOffset::Parse(*text, json::DateTimeOffset::WithoutOffset::kUtc);
  // Inclusive: a line stamped exactly at `since` counts. A stamp without an offset is read as UTC.
  return at && at->utc_ticks >= json::DateTimeOffset::FromSystemTime(since).utc_ticks;
}

bool CopilotShutdown::TracksCopilotShutdown(std::string_view vendor, const std::optional<std::string>& agent_id,
                                            std::string_view transcript_path) {
  return vendor == "copilot" && !agent_id && !CopilotPaths::IsVsCodeLocalTranscript(transcript_path);
}

// The last non-blank line decides. With no mark, a shutdown seen at 10 s sets it to 10 s; a blank
// batch or a repeated shutdown leaves it there, so the settling time isn't restarted. Another kind
// of line, or a shutdown older than `since`, clears it.
std::optional<CopilotShutdown::TimePoint> CopilotShutdown::CopilotShutdownAfter(std::optional<TimePoint> mark,
                                                                              const std::vector<std::string>& lines,
                                                                              TimePoint now, TimePoint since) {
  const std::string* last = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!IsBlankCopilotLine(*it)) {
      last = &*it;
      break;
    }
  }
  if (last == nullptr) return mark;
  if (IsShutdownLine(*last) && WrittenSince(*last, since)) return mark ? mark : std::optional<TimePoint>(now);
  return std::nullopt;
}

bool CopilotShutdown::CopilotShutdownSettled(std::optional<TimePoint> mark, TimePoint now) {
  return mark && now - *mark >= kSettleTime;
}

bool CopilotShutdown::EndsOnShutdown(std::string_view path) {
  std::string last;
  const bool read = ForEachTranscriptLine(path, [&](std::string_view line) {
    // Copied because the view ends with the callback. If nothing is found, `last` stays empty and
    // isn't a shutdown line.
    if (!IsBlankCopilotLine(line)) last.assign(line);
  });
  return read && IsShutdownLine(last);
}

}  // namespace drav
