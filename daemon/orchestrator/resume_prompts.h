#pragma once

// The first words of an agent that comes back after a daemon restart: the
// nudge of an agent resumed in its own session, the nudge of a flow
// reviewer, and the prompt of a new agent that continues an interrupted
// one. Text from the server or from users is embedded only after Render
// made it inert. Pure functions of their arguments (and of the local time
// zone when a nudge is given none).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/work_context_records.h"
#include "daemon/orchestrator/next_work_untrusted_text.h"

namespace drav {

struct ResumeNudge {
  // `offset_minutes`: the time zone's offset from UTC at `at`; none: the
  // machine's local time zone.
  static std::string Build(std::chrono::system_clock::time_point at, std::optional<std::string_view> task_prompt,
                           std::optional<int> offset_minutes = std::nullopt);
};

struct ReviewerResumeNudge {
  static std::string Build(std::chrono::system_clock::time_point at, std::optional<std::string_view> last_round);
};

struct ContinuePrompt {
  static constexpr int kSummaryValueUnits = 300;

  static std::string Build(std::optional<std::string_view> task_prompt,
                           std::optional<std::string_view> earlier_session_id, std::string_view reason,
                           std::optional<std::string_view> summary_block, std::chrono::system_clock::time_point at,
                           std::optional<int> offset_minutes = std::nullopt);
  // What the server records of the earlier session, as lines; none when
  // none of its values is there.
  static std::optional<std::string> Summarize(const SessionSummaryDto& summary);
  // Appends "\n- <label>: <rendered value>" unless the rendered value is
  // empty.
  static void Line(std::string& out, std::string_view label, std::optional<std::string_view> value);
};

}  // namespace drav
