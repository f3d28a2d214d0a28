// The vendors' drain steps, and the table that finds them by vendor id.

#include "recording/vendor_drain_steps.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "core/fs/watcher_heartbeat.h"
#include "core/harness/copilot_paths.h"
#include "recording/antigravity_live_usage.h"
#include "recording/codex_recorder_state.h"
#include "recording/copilot_local_usage.h"
#include "recording/copilot_move_marker.h"
#include "recording/copilot_recorder_state.h"
#include "recording/kiro_live_usage.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recorder_log.h"
#include "recording/tool_call_tracking.h"
#include "transcripts/copilot/copilot_shutdown.h"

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
    for (std::string_view line : lines) ToolCallTracking::UpdateClaudePendingToolCalls(pending_tool_calls_, line);
  }
  void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& consumers) override {
    if (!Main()) consumers.push_back(ToolCallTracking::ClaudePendingToolCallsReplay(pending_tool_calls_));
  }
  bool ToolInFlight(TimePoint /*now*/) const override { return !pending_tool_calls_.empty(); }

 private:
  ToolCallSet pending_tool_calls_;
};

// The session's heartbeat beside its transcript shows it live, and its idle
// end is marked there.
class OpenCodeDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool SpoolsTranscriptPath() const override { return true; }
  std::optional<json::DateTimeOffset> ReadHeartbeat() const override {
    return WatcherHeartbeat::Read(OpenCodeSessionHeartbeat::SiblingPath(parts_.transcript_path, ".heartbeat"));
  }
  bool LiveSignal(bool heartbeat_seen) const override { return heartbeat_seen; }
  bool MarksIdleEnd() const override { return true; }
  void ClearIdleEnd() override { OpenCodeSessionHeartbeat::ClearEnded(parts_.transcript_path); }
  void MarkIdleEnd(TimePoint now) override { OpenCodeSessionHeartbeat::MarkEnded(parts_.transcript_path, now); }
};

// Pending tool calls; a subagent's turns; the acknowledged line for the
// hooks. The side work reads the subagent's turn from the watch state.
class CodexDrainSteps final : public VendorDrainSteps {
 public:
  CodexDrainSteps(const DrainStepParts& parts, const VendorRules& rules)
      : VendorDrainSteps(parts, rules), state_(MakeShared<CodexRecorderState>()) {
    parts.state.vendor = state_;
  }
  bool PublishesAckedLines() const override { return true; }
  void ObserveRead(std::span<const std::string_view> lines) override {
    for (std::string_view line : lines) {
      ToolCallTracking::UpdateCodexPendingToolCalls(state_->pending_tool_calls, line);
    }
    if (Main()) return;
    for (std::string_view line : lines) state_->subagent_turn.Observe(line);
  }
  void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& consumers) override {
    consumers.push_back(ToolCallTracking::CodexWatcherStateReplay(*state_, !Main()));
  }
  bool ToolInFlight(TimePoint /*now*/) const override { return !state_->pending_tool_calls.empty(); }

 private:
  const Shared<CodexRecorderState> state_;
};

// Pending tool calls and the last step's time, from the redacted lines;
// each turn's usage, read from the conversation's database, rides along.
class AntigravityDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  void ObserveRedacted(const std::vector<std::string>& lines) override {
    for (const std::string& line : lines) {
      AntigravityLiveUsage::UpdateAntigravityPendingToolCalls(state_, line);
      if (auto at = AntigravityLiveUsage::TryGetAntigravityCreatedAt(line)) state_.last_created_at = std::move(at);
    }
  }
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    IRecorderHousekeeping& housekeeping = parts_.housekeeping;
    staged_generation_ = AntigravityLiveUsage::AppendAntigravityUsageLines(
        state_, lines, numbers, parts_.transcript_path, state_.last_created_at,
        [&housekeeping](const std::string& database, int64_t after, const std::optional<std::string>& created_at,
                        const std::function<void(std::string, int64_t)>& row) {
          return housekeeping.ReadAntigravityUsage(database, after, created_at, row);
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
  AntigravityRecorderState state_;
  // The usage rows the pass's batch carries, up to this generation.
  int64_t staged_generation_ = -1;
};

// A main transcript's pending tool calls; its usage (a VS Code chat's from
// its log) or the marker of a chat that moved; a CLI session ends once its
// shutdown event has settled. A main transcript, or a VS Code chat, shows the
// session live.
class CopilotDrainSteps final : public VendorDrainSteps {
 public:
  CopilotDrainSteps(const DrainStepParts& parts, const VendorRules& rules) : VendorDrainSteps(parts, rules) {
    state_.tool_tracking = Main();
  }
  void ObserveRead(std::span<const std::string_view> lines) override {
    if (!state_.tool_tracking) return;
    for (std::string_view line : lines)
      ToolCallTracking::UpdateCopilotPendingToolCalls(state_.pending_tool_calls, line);
  }
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    if (!Main()) co_return;
    if (CopilotPaths::IsVsCodeLocalTranscript(parts_.transcript_path)) {
      co_await CopilotLocalUsage::AppendAsync(state_, lines, numbers, parts_.transcript_path, parts_.source.session_id,
                                              parts_.parse_log);
    } else {
      co_await CopilotMoveMarker::AppendAsync(
          parts_.state, state_, lines, numbers, parts_.transcript_path, parts_.source.session_id,
          parts_.housekeeping.VsCodeWorkspaceStorageDirs(), parts_.time.UtcNow(), parts_.log);
    }
  }
  void Delivered(bool complete) override {
    if (complete && state_.local_usage) state_.local_usage->Commit();
    if (state_.move_marker_staged) {
      state_.move_marker_sent = true;
      state_.move_marker_staged = false;
    }
  }
  void Connected() override {
    state_.shutdown_since = parts_.time.UtcNow();
    state_.shutdown_mark.reset();
  }
  void Rewound() override {
    state_.move_marker_sent = false;
    state_.move_next_lookup_at = {};
    state_.move_lookup_count = 0;
    if (state_.local_usage) state_.local_usage->ForgetSent();
  }
  void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& consumers) override {
    if (!state_.tool_tracking) return;
    consumers.push_back(TranscriptReplayConsumer{.window_only = false, .on_line = [this](std::string_view line) {
                                                   ToolCallTracking::UpdateCopilotPendingToolCalls(
                                                       state_.pending_tool_calls, line);
                                                   return false;
                                                 }});
  }
  bool ToolInFlight(TimePoint now) const override {
    return ToolCallTracking::CopilotToolInFlight(state_, parts_.state.last_activity_at, now);
  }
  bool LiveSignal(bool /*heartbeat_seen*/) const override {
    return state_.tool_tracking || CopilotPaths::IsVsCodeLocalTranscript(parts_.transcript_path);
  }
  bool EndSettled(const std::vector<std::string>& drained) override {
    const RecordingSource& source = parts_.source;
    if (!CopilotShutdown::TracksCopilotShutdown(source.vendor, source.agent_id, parts_.transcript_path)) return false;
    const auto now = parts_.time.UtcNow();
    state_.shutdown_mark =
        CopilotShutdown::CopilotShutdownAfter(state_.shutdown_mark, drained, now, state_.shutdown_since);
    if (!CopilotShutdown::CopilotShutdownSettled(state_.shutdown_mark, now)) return false;
    parts_.log.Log(recorder_log::kLogShutdownEnd,
                   std::chrono::duration_cast<std::chrono::seconds>(now - *state_.shutdown_mark).count());
    return true;
  }

 private:
  CopilotRecorderState state_;
};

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

// The transcript is rewritten in place: it is read through the rewrite
// guard, and nothing is read or sent while the session is quarantined or
// its rewrite barrier holds. The watcher's heartbeat counts as activity.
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
  std::optional<json::DateTimeOffset> ReadHeartbeat() const override {
    const RecordingSource& source = parts_.source;
    std::optional<std::string> path = parts_.markers.HeartbeatPath(source.agent_id.value_or(source.session_id));
    if (!path) return std::nullopt;
    return WatcherHeartbeat::Read(*path);
  }
};

template <typename Steps>
std::unique_ptr<VendorDrainSteps> Make(const DrainStepParts& parts, const VendorRules& rules) {
  return std::make_unique<Steps>(parts, rules);
}

struct VendorEntry {
  std::string_view vendor;
  VendorRules rules;
  std::unique_ptr<VendorDrainSteps> (*make)(const DrainStepParts&, const VendorRules&);
};

using Ends = VendorRules::IdleEnds;

constexpr VendorEntry kVendors[] = {
    {"claude",
     {.idle_ends = Ends::kSubagentsOnly,
      .tracks_subagent_tool_calls = true,
      .follows_moved_transcript = true,
      .follows_session_repositories = true},
     &Make<ClaudeDrainSteps>},
    {"opencode", {.idle_ends = Ends::kMainWhileLive, .heartbeat_is_activity = true}, &Make<OpenCodeDrainSteps>},
    {"codex", {.idle_ends = Ends::kAlways, .reads_rollout_usage = true}, &Make<CodexDrainSteps>},
    {"antigravity", {.idle_ends = Ends::kMainOnly, .sends_from_first_line = true}, &Make<AntigravityDrainSteps>},
    {"copilot", {.idle_ends = Ends::kMainWhileLive, .renumbers_lines = true}, &Make<CopilotDrainSteps>},
    {"kiro", {}, &Make<KiroDrainSteps>},
    {"cursor",
     {.idle_ends = Ends::kAlways, .heartbeat_is_activity = true, .sends_from_first_line = true},
     &Make<CursorDrainSteps>},
    {"mistral-vibe", {.sends_from_first_line = true, .refreshes_live_transcript = true}, &Make<VendorDrainSteps>},
    {"grok", {.sends_from_first_line = true}, &Make<VendorDrainSteps>},
    {"muse", {.sends_from_first_line = true, .stops_finished_children = true}, &Make<VendorDrainSteps>},
};

constexpr VendorRules kDefaultRules{};

const VendorEntry* Find(std::string_view vendor) {
  for (const VendorEntry& entry : kVendors) {
    if (entry.vendor == vendor) return &entry;
  }
  return nullptr;
}

}  // namespace

const VendorRules& VendorDrainSteps::RulesFor(std::string_view vendor) {
  const VendorEntry* entry = Find(vendor);
  return entry ? entry->rules : kDefaultRules;
}

std::unique_ptr<VendorDrainSteps> VendorDrainSteps::For(const DrainStepParts& parts) {
  if (const VendorEntry* entry = Find(parts.source.vendor)) return entry->make(parts, entry->rules);
  return std::make_unique<VendorDrainSteps>(parts, kDefaultRules);
}

}  // namespace drav
