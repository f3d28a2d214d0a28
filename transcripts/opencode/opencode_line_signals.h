#pragma once

// What the recording side learns from a raw OpenCode line without
// projecting it: the session title of a {"type":"session_title"} line,
// cleaned, as a "rename" sighting. OpenCode's placeholder titles ("New
// session - 2026-...") are no title, and a subagent's own transcript names
// none. Lines without the quoted word "session_title" are not parsed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

class OpenCodeLineSignals final : public ILineSignalReader {
 public:
  static const OpenCodeLineSignals& Instance();

  // The shared empty signals for every line that is no usable title line;
  // never fails on line content.
  std::shared_ptr<const LineSignals> Read(std::string_view line, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& agent_id) const override;

  // The line's integer "time" (milliseconds since 1970) at offset zero,
  // when it lies within the years 0001 to 9999.
  static std::optional<json::DateTimeOffset> Time(const JsonMembers& root);
  // Milliseconds since 1970 at offset zero; none outside the years 0001 to
  // 9999 (the range of OpenCode's times that a date-time can hold).
  static std::optional<json::DateTimeOffset> FromUnixMilliseconds(int64_t ms);
};

}  // namespace drav
