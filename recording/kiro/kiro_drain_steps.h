#pragma once

#include <string>
#include <vector>

#include "recording/kiro/kiro_live_usage.h"
#include "recording/recorder_beats.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

// Each turn's credits and context share, from the metadata beside the
// transcript, as lines of their own and on the assistant's lines.
class KiroDrainSteps final : public VendorDrainSteps {
 public:
  KiroDrainSteps(const DrainStepParts& parts, const VendorRules& rules)
      : VendorDrainSteps(parts, rules), enrich_log_(parts.log) {}
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    KiroLiveUsage::AppendKiroUsageBackfillLines(state_, lines, numbers, parts_.transcript_path, parts_.log);
    KiroLiveUsage::EnrichKiroContextUsage(lines, parts_.transcript_path, enrich_log_);
    co_return;
  }
  void Delivered(bool /*complete*/) override {
    for (const std::string& anchor : state_.pending_anchors) state_.emitted_anchors.insert(anchor);
  }

 private:
  KiroRecorderState state_;
  // The enrichment reports its first failure only.
  OnceLog enrich_log_;
};

}  // namespace drav
