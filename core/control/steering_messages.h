#pragma once

// Switching terminal steering on or off: the request is the text "on" or
// "off", compared exactly.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

struct SteeringSetAckDto {
  bool ok = false;
  std::optional<std::string> reason;    // "malformed", "unbindable" or "unwritable"
  std::optional<std::string> steering;  // the saved position: "on" or "off"
  std::optional<std::string> detail;    // the error of a failed bind or save

  bool operator==(const SteeringSetAckDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SteeringSetAckDto", json::Member("ok", &SteeringSetAckDto::ok),
      json::Member("reason", &SteeringSetAckDto::reason), json::Member("steering", &SteeringSetAckDto::steering),
      json::Member("detail", &SteeringSetAckDto::detail));
};

}  // namespace drav
