#include "recording/idle_end.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "core/base/ascii_text.h"

namespace drav {

std::optional<std::string> IdleEnd::ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::chrono::minutes IdleEnd::ResolveIdleWindow(std::string_view vendor, bool main_transcript,
                                                const EnvironmentLookup& environment) {
  std::string_view variable = "DRAV_CODEX_IDLE_MINUTES";
  std::chrono::minutes fallback = kDefaultWindow;
  if (vendor == "antigravity") {
    variable = "DRAV_ANTIGRAVITY_IDLE_MINUTES";
  } else if (vendor == "cursor") {
    variable = "DRAV_CURSOR_IDLE_CEILING_MINUTES";
  } else if (vendor == "copilot") {
    variable = "DRAV_COPILOT_IDLE_MINUTES";
  } else if (vendor == "opencode") {
    variable = "DRAV_OPENCODE_IDLE_MINUTES";
  } else if (vendor == "claude" && !main_transcript) {
    variable = "DRAV_CLAUDE_SUBAGENT_IDLE_MINUTES";
    fallback = kSubagentWindow;
  } else if (vendor == "codex" && !main_transcript) {
    variable = "DRAV_CODEX_SUBAGENT_REAP_MINUTES";
    fallback = kSubagentWindow;
  }
  const std::optional<std::string> text = environment ? environment(variable) : std::nullopt;
  if (!text) return fallback;
  // Whole minutes, with white space around them and a sign allowed.
  std::string_view number = TrimAscii(*text);
  if (number.starts_with('+')) number.remove_prefix(1);
  int32_t minutes = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, minutes);
  if (number.empty() || ec != std::errc() || ptr != end || minutes <= 0) return fallback;
  return std::chrono::minutes(minutes);
}

bool IdleEnd::ShouldEndOnIdle(std::string_view vendor, const Facts& facts) {
  bool eligible = false;
  if (vendor == "codex" || vendor == "cursor") {
    eligible = true;
  } else if (vendor == "antigravity") {
    eligible = facts.main_transcript;
  } else if (vendor == "claude") {
    eligible = !facts.main_transcript;
  } else if (vendor == "copilot" || vendor == "opencode") {
    eligible = facts.main_transcript && facts.live_signal;
  }
  if (!eligible) return false;
  if (facts.main_transcript && !facts.real_turn && !facts.live_signal) return false;
  if (facts.tool_in_flight) return false;
  const std::chrono::nanoseconds idle = (facts.now - facts.last_activity) - facts.paused_total;
  return idle > facts.idle_window;
}

IdleEnd::TimePoint IdleEnd::ResolveCursorIdleClock(std::string_view vendor, TimePoint last_activity,
                                                   std::optional<TimePoint> heartbeat) {
  if ((vendor == "cursor" || vendor == "opencode") && heartbeat && *heartbeat > last_activity) return *heartbeat;
  return last_activity;
}

}  // namespace drav
