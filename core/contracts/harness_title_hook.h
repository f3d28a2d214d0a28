#pragma once

// The body that tells the server the title a vendor's harness gave a session.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

struct HarnessTitleHook {
  std::string session_id;
  std::string title;  // at most 4096 UTF-16 code units
  std::string kind;   // "rename" or "auto"
  std::optional<json::DateTimeOffset> changed_at;  // offset zero; left out when none

  bool operator==(const HarnessTitleHook&) const = default;
  static constexpr auto kJson = json::Record(
      "HarnessTitleHook", json::Member("session_id", &HarnessTitleHook::session_id),
      json::Member("title", &HarnessTitleHook::title), json::Member("kind", &HarnessTitleHook::kind),
      json::Member("changed_at", &HarnessTitleHook::changed_at).OmitWhenNull());
};

}  // namespace drav
