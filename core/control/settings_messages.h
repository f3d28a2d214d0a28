#pragma once

// Daemon settings and shutdown requests, and their answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace drav {

struct DaemonSettingsPutDto {
  std::optional<int32_t> max_agents;  // 0: no limit; null: no change

  bool operator==(const DaemonSettingsPutDto&) const = default;
  static constexpr auto kJson =
      json::Record("DaemonSettingsPutDto", json::Member("max_agents", &DaemonSettingsPutDto::max_agents));
};

struct DaemonSettingsAckDto {
  bool ok = false;
  // "malformed" or "invalid_max_agents" when refused.
  std::optional<std::string> reason;
  // The limit in force after the request, also when refused.
  std::optional<int32_t> max_agents;

  bool operator==(const DaemonSettingsAckDto&) const = default;
  static constexpr auto kJson = json::Record(
      "DaemonSettingsAckDto", json::Member("ok", &DaemonSettingsAckDto::ok),
      json::Member("reason", &DaemonSettingsAckDto::reason),
      json::Member("max_agents", &DaemonSettingsAckDto::max_agents));
};

struct SettingsWire {
  static constexpr std::string_view kMalformed = "malformed";
  static constexpr std::string_view kInvalidMaxAgents = "invalid_max_agents";

  static bool HasAnySetting(const std::optional<DaemonSettingsPutDto>& request) {
    return request && request->max_agents.has_value();
  }
};

struct ShutdownRequestDto {
  std::optional<std::string> agents;  // "keep" or "end"
  std::optional<std::string> exit;    // "relaunch" or "final"
  bool when_idle = false;
  bool at_turn_boundary = false;

  bool operator==(const ShutdownRequestDto&) const = default;
  static constexpr auto kJson = json::Record(
      "ShutdownRequestDto", json::Member("agents", &ShutdownRequestDto::agents),
      json::Member("exit", &ShutdownRequestDto::exit), json::Member("when_idle", &ShutdownRequestDto::when_idle),
      json::Member("at_turn_boundary", &ShutdownRequestDto::at_turn_boundary));
};

// The words of the shutdown exchange.
struct ShutdownIpc {
  static constexpr std::string_view kMalformed = "shutdown: malformed request";
  static constexpr std::string_view kBusy = "busy: an eval or a launch in admission is in progress";
  static constexpr std::string_view kStopping = "stopping";
  static constexpr std::string_view kQueued = "queued";
  static constexpr std::string_view kRestartFailed = "shutdown: restart failed to start; the daemon will retry";
  static constexpr std::string_view kForeground = "shutdown: foreground daemon — exit and restart it manually";
  static constexpr std::string_view kUnknownRestartResult = "shutdown: unknown restart result";

  // The request, or none when it does not read, is null, or names words
  // other than exactly "keep"/"end" and "relaunch"/"final".
  static std::optional<ShutdownRequestDto> Parse(std::string_view text);
  // "queued:<whole seconds, rounded up>"; a negative wait counts as 0.
  static std::string QueuedFor(std::chrono::duration<double> wait);
};

}  // namespace drav
