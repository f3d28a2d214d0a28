#pragma once

// When a recorded session ends for idleness: which of its vendor's sessions
// may (the vendor's rules say), after how long (minutes from the environment, else a default), and how the idle time
// is counted (time the recording hub was down never counts).

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

struct IdleEnd {
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::chrono::minutes kDefaultWindow{60};
  static constexpr std::chrono::hours kSubagentWindow{6};

  // The process's own environment.
  static std::optional<std::string> ProcessEnvironment(std::string_view name);

  // One idle window: the variable that sets it and its default.
  struct WindowSetting {
    std::string_view variable;
    std::chrono::minutes fallback;
  };
  // The window of every vendor without one of its own, and of a vendor id
  // the daemon does not know: the one Codex's main transcripts have always
  // read, so that one setting governs them all.
  static constexpr WindowSetting kSharedWindow{"DRAV_CODEX_IDLE_MINUTES", kDefaultWindow};
  // A vendor's windows: its main transcript's and its subagents'.
  struct VendorWindows {
    HarnessId harness;
    WindowSetting main;
    WindowSetting subagents;
  };
  // The vendor's row of the idle-window table (recording/vendor_tables/).
  static const VendorWindows& WindowsOf(HarnessId harness);
  // Every window the table reads, each variable once.
  static std::span<const WindowSetting> WindowSettings();
  // A window's text as whole minutes above 0 (white space and a plus sign
  // allowed); none for anything else.
  static std::optional<std::chrono::minutes> ParseWindow(std::string_view text);

  // The variable of the vendor's window for the transcript read as whole
  // minutes when it is an integer above 0, else the window's default.
  static std::chrono::minutes ResolveIdleWindow(std::string_view vendor, bool main_transcript,
                                                const EnvironmentLookup& environment);

  struct Facts {
    bool main_transcript = true;
    bool real_turn = false;
    TimePoint last_activity{};
    TimePoint now{};
    std::chrono::nanoseconds idle_window{0};
    bool tool_in_flight = false;
    std::chrono::nanoseconds paused_total{0};
    bool live_signal = false;
  };
  static bool ShouldEndOnIdle(std::string_view vendor, const Facts& facts);

  // For a vendor whose heartbeat is activity, a later heartbeat.
  static TimePoint ResolveIdleClock(std::string_view vendor, TimePoint last_activity,
                                    std::optional<TimePoint> heartbeat);
};

}  // namespace drav
