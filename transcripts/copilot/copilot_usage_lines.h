#pragma once

// What a Copilot session consumed: per-request usage records, periodic
// checkpoints, the summary of "session.shutdown" and a VS Code request's
// credits. A forked session carries its parent's totals; only its own share
// is reported, and token counts come from the shutdown only when no other
// line of the run reported them.

#include <cstdint>
#include <memory>
#include <optional>

#include "transcripts/canonical_event.h"
#include "transcripts/copilot/copilot_context.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

struct CopilotUsageLines {
  static std::shared_ptr<const ProjectionResult> UsageRecord(const JsonMembers& data, const CopilotEnvelope& envelope,
                                                             CopilotContext& context);
  // A checkpoint's (and the shutdown's) totals, or none when it has none.
  static std::optional<CopilotSessionMetrics> Metrics(const JsonMembers& data, const CopilotContext& context);
  static std::shared_ptr<const ProjectionResult> Checkpoint(const JsonMembers& data, const CopilotEnvelope& envelope,
                                                            const CopilotContext& context);
  static std::shared_ptr<const ProjectionResult> Shutdown(const JsonMembers& data, const CopilotEnvelope& envelope,
                                                          const CopilotContext& context);
  static std::shared_ptr<const ProjectionResult> RequestCredits(const JsonMembers& data,
                                                                const CopilotEnvelope& envelope);

  // "usageAccountingWatermarks" holds an integer above 0.
  static bool ReportsAccountedUsage(const JsonMembers& data);
  // `total` less the parent's in a forked session (never below 0; absent
  // without the parent's); `total` itself otherwise.
  static std::optional<int64_t> OwnSpend(std::optional<int64_t> total, std::optional<int64_t> parent_total,
                                         bool forked);
  static std::optional<double> OwnSpend(std::optional<double> total, std::optional<double> parent_total, bool forked);
};

}  // namespace drav
