#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording/antigravity/antigravity_live_usage.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

// Pending tool calls and the last step's time, from the redacted lines;
// each turn's usage, read from the conversation's database, rides along.
class AntigravityDrainSteps final : public VendorDrainSteps {
 public:
  // `usage` outlives the steps.
  AntigravityDrainSteps(const DrainStepParts& parts, const VendorRules& rules, IAntigravityUsageRows& usage)
      : VendorDrainSteps(parts, rules), usage_(usage) {}
  void ObserveRedacted(const std::vector<std::string>& lines) override {
    for (const std::string& line : lines) {
      AntigravityLiveUsage::UpdateAntigravityPendingToolCalls(state_, line);
      if (auto at = AntigravityLiveUsage::TryGetAntigravityCreatedAt(line)) state_.last_created_at = std::move(at);
    }
  }
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    IAntigravityUsageRows& usage = usage_;
    staged_generation_ = AntigravityLiveUsage::AppendAntigravityUsageLines(
        state_, lines, numbers, parts_.transcript_path, state_.last_created_at,
        [&usage](const std::string& database, int64_t after, const std::optional<std::string>& created_at,
                 const std::function<void(std::string, int64_t)>& row) {
          return usage.Read(database, after, created_at, row);
        },
        parts_.log);
    co_return;
  }
  void Delivered(bool /*complete*/) override {
    state_.last_gen_idx = std::max(state_.last_gen_idx, staged_generation_);
    staged_generation_ = -1;
  }
  bool ToolInFlight(TimePoint /*now*/) const override { return state_.pending_tool_calls >= 1; }

 private:
  IAntigravityUsageRows& usage_;
  AntigravityRecorderState state_;
  // The usage rows the pass's batch carries, up to this generation.
  int64_t staged_generation_ = -1;
};

}  // namespace drav
