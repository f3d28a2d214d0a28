// The vendors' drain steps, and the table that finds them by vendor id.

#include "recording/vendor_drain_steps.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "core/harness/copilot_paths.h"
#include "recording/antigravity_live_usage.h"
#include "recording/copilot_local_usage.h"
#include "recording/copilot_move_marker.h"
#include "recording/kiro_live_usage.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recorder_log.h"
#include "recording/tool_call_tracking.h"

namespace drav {

boost::asio::awaitable<void> VendorDrainSteps::AddLinesAsync(std::vector<std::string>& /*lines*/,
                                                             std::vector<int32_t>& /*numbers*/) {
  co_return;
}

namespace {

// A subagent's transcript keeps its pending tool calls.
class ClaudeDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool SpoolsTranscriptPath() const override { return true; }
  void ObserveRead(std::span<const std::string_view> lines) override {
    if (Main()) return;
    for (std::string_view line : lines) {
      ToolCallTracking::UpdateClaudePendingToolCalls(parts_.state.claude_pending_tool_calls, line);
    }
  }
};

class OpenCodeDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool SpoolsTranscriptPath() const override { return true; }
};

// Pending tool calls; a subagent's turns; the acknowledged line for the
// hooks.
class CodexDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool PublishesAckedLines() const override { return true; }
  void ObserveRead(std::span<const std::string_view> lines) override {
    for (std::string_view line : lines) {
      ToolCallTracking::UpdateCodexPendingToolCalls(parts_.state.codex_pending_tool_calls, line);
    }
    if (Main()) return;
    for (std::string_view line : lines) parts_.state.codex_subagent_turn.Observe(line);
  }
};

// Pending tool calls and the last step's time, from the redacted lines;
// each turn's usage, read from the conversation's database, rides along.
class AntigravityDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  void ObserveRedacted(const std::vector<std::string>& lines) override {
    for (const std::string& line : lines) {
      AntigravityLiveUsage::UpdateAntigravityPendingToolCalls(parts_.state, line);
      if (auto at = AntigravityLiveUsage::TryGetAntigravityCreatedAt(line)) {
        parts_.state.antigravity_last_created_at = std::move(at);
      }
    }
  }
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    IRecorderHousekeeping& housekeeping = parts_.housekeeping;
    staged_generation_ = AntigravityLiveUsage::AppendAntigravityUsageLines(
        parts_.state, lines, numbers, parts_.transcript_path, parts_.state.antigravity_last_created_at,
        [&housekeeping](const std::string& database, int64_t after, const std::optional<std::string>& created_at,
                        const std::function<void(std::string, int64_t)>& row) {
          return housekeeping.ReadAntigravityUsage(database, after, created_at, row);
        },
        parts_.log);
    co_return;
  }
  void Delivered(bool /*complete*/) override {
    parts_.state.last_antigravity_gen_idx = std::max(parts_.state.last_antigravity_gen_idx, staged_generation_);
    staged_generation_ = -1;
  }

 private:
  // The usage rows the pass's batch carries, up to this generation.
  int64_t staged_generation_ = -1;
};

// Pending tool calls while tracked; a main transcript's usage (a VS Code
// chat's from its log) or the marker of a chat that moved.
class CopilotDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  void ObserveRead(std::span<const std::string_view> lines) override {
    if (!parts_.state.copilot_tool_tracking) return;
    for (std::string_view line : lines) {
      ToolCallTracking::UpdateCopilotPendingToolCalls(parts_.state.copilot_pending_tool_calls, line);
    }
  }
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    if (!Main()) co_return;
    if (CopilotPaths::IsVsCodeLocalTranscript(parts_.transcript_path)) {
      co_await CopilotLocalUsage::AppendAsync(parts_.state, lines, numbers, parts_.transcript_path,
                                              parts_.source.session_id, parts_.parse_log);
    } else {
      co_await CopilotMoveMarker::AppendAsync(
          parts_.state, lines, numbers, parts_.transcript_path, parts_.source.session_id,
          parts_.housekeeping.VsCodeWorkspaceStorageDirs(), parts_.time.UtcNow(), parts_.log);
    }
  }
  void Delivered(bool complete) override {
    if (complete && parts_.state.copilot_local_usage) parts_.state.copilot_local_usage->Commit();
    if (parts_.state.copilot_move_marker_staged) {
      parts_.state.copilot_move_marker_sent = true;
      parts_.state.copilot_move_marker_staged = false;
    }
  }
};

// Each turn's credits and context share, from the metadata beside the
// transcript, as lines of their own and on the assistant's lines.
class KiroDrainSteps final : public VendorDrainSteps {
 public:
  explicit KiroDrainSteps(const DrainStepParts& parts) : VendorDrainSteps(parts), enrich_log_(parts.log) {}
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    KiroLiveUsage::AppendKiroUsageBackfillLines(parts_.state, lines, numbers, parts_.transcript_path, parts_.log);
    KiroLiveUsage::EnrichKiroContextUsage(lines, parts_.transcript_path, enrich_log_);
    co_return;
  }
  void Delivered(bool /*complete*/) override {
    for (const std::string& anchor : parts_.state.kiro_usage_pending_anchors) {
      parts_.state.kiro_usage_emitted_anchors.insert(anchor);
    }
  }

 private:
  // The enrichment reports its first failure only.
  OnceLog enrich_log_;
};

// The transcript is rewritten in place: it is read through the rewrite
// guard, and nothing is read or sent while the session is quarantined or
// its rewrite barrier holds.
class CursorDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool Paused() const override {
    const std::string& id = parts_.source.session_id;
    return parts_.markers.IsQuarantined(id) ||
           parts_.markers.BarrierPending(id, parts_.time.UtcNow(), kCursorBarrierAge);
  }
  bool TailHeld() const override {
    const std::string& id = parts_.source.session_id;
    if (!parts_.markers.IsQuarantined(id)) return false;
    parts_.log.Log(recorder_log::kLogTailQuarantined, id);
    return true;
  }
  bool GuardsRewrites() const override { return true; }
};

template <typename Steps>
std::unique_ptr<VendorDrainSteps> Make(const DrainStepParts& parts) {
  return std::make_unique<Steps>(parts);
}

struct VendorEntry {
  std::string_view vendor;
  std::unique_ptr<VendorDrainSteps> (*make)(const DrainStepParts&);
};

constexpr VendorEntry kVendors[] = {
    {"claude", &Make<ClaudeDrainSteps>},   {"opencode", &Make<OpenCodeDrainSteps>},
    {"codex", &Make<CodexDrainSteps>},     {"antigravity", &Make<AntigravityDrainSteps>},
    {"copilot", &Make<CopilotDrainSteps>}, {"kiro", &Make<KiroDrainSteps>},
    {"cursor", &Make<CursorDrainSteps>},
};

}  // namespace

std::unique_ptr<VendorDrainSteps> VendorDrainSteps::For(const DrainStepParts& parts) {
  for (const VendorEntry& entry : kVendors) {
    if (entry.vendor == parts.source.vendor) return entry.make(parts);
  }
  return std::make_unique<VendorDrainSteps>(parts);
}

}  // namespace drav
