/*
 * Turns transcript lines and database usage rows into what the drain steps need.
 * AntigravityDrainSteps passes each redacted line to the two line readers, which update the
 * pending count and the latest time, then has the usage rows appended to the same batch. The state
 * is read but not advanced while appending: the returned generation becomes last_gen_idx only on
 * delivery, so rows of an undelivered batch are read again.
 */
#include "recording/antigravity/antigravity_live_usage.h"

#include <limits>

#include "core/harness/antigravity/antigravity_paths.h"
#include "recording/recorder_log.h"
#include "recording/recording_source.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace {

constexpr int64_t kAntigravityUsageLineBase = 1'000'000'000;

// Compares without regard to ASCII case by folding only `name`, so the literals passed to `same`
// must be lower case.
bool IsAntigravitySubagentTool(std::string_view name) {
  const auto same = [&](std::string_view tool) {
    if (name.size() != tool.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tool[i]) return false;
    }
    return true;
  };
  return same("invoke_subagent") || same("define_subagent");
}

}  // namespace

int64_t AntigravityLiveUsage::AppendAntigravityUsageLines(const AntigravityRecorderState& state,
                                                          std::vector<std::string>& lines,
                                                          std::vector<int32_t>& line_numbers,
                                                          const std::string& transcript_path,
                                                          const std::optional<std::string>& last_created_at,
                                                          const AntigravityUsageReader& reader, RecorderLog& log) {
  const std::optional<std::string> database = AntigravityPaths::ConversationDbFromTranscript(transcript_path);
  if (!database) return -1;
  int64_t highest = -1;
  // The callback refers to locals of this call, so the reader must not keep it after returning.
  Result<void> read = reader(*database, state.last_gen_idx, last_created_at, [&](std::string line, int64_t gen_idx) {
    // The base is subtracted from the limits, not added to the index, so a huge index can't
    // overflow the test. The largest index that fits is 2147483647 - 1000000000 = 1147483647.
    if (gen_idx > std::numeric_limits<int32_t>::max() - kAntigravityUsageLineBase ||
        gen_idx < std::numeric_limits<int32_t>::min() - kAntigravityUsageLineBase) {
      log.Log(recorder_log::kLogAntigravityUsageRowSkipped, gen_idx);
      return;
    }
    lines.push_back(std::move(line));
    line_numbers.push_back(static_cast<int32_t>(kAntigravityUsageLineBase + gen_idx));
    // Raised only for appended rows, so a skipped row doesn't move the result, and after a failed
    // read it still covers the rows handed over before the error.
    highest = std::max(highest, gen_idx);
  });
  if (!read) log.Log(recorder_log::kLogAntigravityUsagePollFailed, read.error().message);
  return highest;
}

void AntigravityLiveUsage::UpdateAntigravityPendingToolCalls(AntigravityRecorderState& state, std::string_view line) {
  using Ext = JsonElementExtensions;
  Result<JsonDocument> parsed = JsonDocument::View(line);
  if (!parsed || parsed->Root().kind() != JsonNode::Kind::kObject) return;
  const JsonMembers root(*parsed);
  const std::optional<std::string> type = Ext::Str(root, "type");
  if (!type) return;
  if (*type == "PLANNER_RESPONSE") {
    const auto calls = Ext::Arr(root, "tool_calls");
    if (!calls) return;
    for (const JsonNode& call : calls->Items()) {
      const std::optional<std::string> name = Ext::Str(call, "name");
      // Subagent tools and calls without a name aren't counted, so they never make ToolInFlight
      // true. A step with three calls, one of them "Invoke_Subagent", adds 2.
      if (name && !IsAntigravitySubagentTool(*name) && state.pending_tool_calls < std::numeric_limits<int32_t>::max()) {
        ++state.pending_tool_calls;
      }
    }
  } else if (*type == "RUN_COMMAND" || *type == "VIEW_FILE" || *type == "LIST_DIRECTORY" || *type == "CODE_ACTION") {
    // A result whose call was never counted must not take the count below 0, or it would cancel
    // out a later call.
    if (state.pending_tool_calls >= 1) --state.pending_tool_calls;
  }
}

std::optional<std::string> AntigravityLiveUsage::TryGetAntigravityCreatedAt(std::string_view line) {
  Result<JsonDocument> parsed = JsonDocument::View(line);
  if (!parsed) return std::nullopt;
  return JsonElementExtensions::Str(JsonMembers(*parsed), "created_at");
}

}  // namespace drav
