/*
 * Works out whether a session has been idle too long, in functions that keep no state between
 * calls. One resolves the window from the environment, one picks the moment idleness counts from,
 * and ShouldEndOnIdle weighs such values, given to it as Facts, against the vendor's rules.
 */
#include "recording/idle_end.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "core/base/ascii_text.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

std::optional<std::string> IdleEnd::ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::chrono::minutes> IdleEnd::ParseWindow(std::string_view text) {
  std::string_view number = TrimAscii(text);
  // from_chars takes a minus sign but no plus, so one plus is dropped here: "+45" gives 45, while
  // "++45" fails.
  if (number.starts_with('+')) number.remove_prefix(1);
  int32_t minutes = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, minutes);
  // Trailing text leaves ptr short of the end, so "90m" is refused, and a number too large for 32
  // bits sets ec.
  if (number.empty() || ec != std::errc() || ptr != end || minutes <= 0) return std::nullopt;
  return std::chrono::minutes(minutes);
}

std::chrono::minutes IdleEnd::ResolveIdleWindow(std::string_view vendor, bool main_transcript,
                                                const EnvironmentLookup& environment) {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  const WindowSetting* chosen = &kSharedWindow;
  if (harness) chosen = main_transcript ? &WindowsOf(*harness).main : &WindowsOf(*harness).subagents;
  // An empty lookup function is allowed and leads to the default, like an unset variable.
  const std::optional<std::string> text = environment ? environment(chosen->variable) : std::nullopt;
  if (!text) return chosen->fallback;
  return ParseWindow(*text).value_or(chosen->fallback);
}

bool IdleEnd::ShouldEndOnIdle(std::string_view vendor, const Facts& facts) {
  bool eligible = false;
  switch (VendorDrainSteps::RulesFor(vendor).idle_ends) {
    case VendorRules::IdleEnds::kNever:
      break;
    case VendorRules::IdleEnds::kAlways:
      eligible = true;
      break;
    case VendorRules::IdleEnds::kMainOnly:
      eligible = facts.main_transcript;
      break;
    case VendorRules::IdleEnds::kSubagentsOnly:
      eligible = !facts.main_transcript;
      break;
    case VendorRules::IdleEnds::kMainWhileLive:
      eligible = facts.main_transcript && facts.live_signal;
      break;
  }
  if (!eligible) return false;
  // A main transcript with neither a real turn nor a live signal does not end here, however long
  // it has been idle.
  if (facts.main_transcript && !facts.real_turn && !facts.live_signal) return false;
  if (facts.tool_in_flight) return false;
  const std::chrono::nanoseconds idle = (facts.now - facts.last_activity) - facts.paused_total;
  // With 90 minutes since the last activity, 40 of them paused, 50 count, which a 60-minute window
  // allows. Exactly 60 does not end the session either.
  return idle > facts.idle_window;
}

IdleEnd::TimePoint IdleEnd::ResolveIdleClock(std::string_view vendor, TimePoint last_activity,
                                             std::optional<TimePoint> heartbeat) {
  if (VendorDrainSteps::RulesFor(vendor).heartbeat_is_activity && heartbeat && *heartbeat > last_activity) {
    return *heartbeat;
  }
  return last_activity;
}

}  // namespace drav
