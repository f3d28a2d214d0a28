#pragma once

// The state one transcript recorder keeps for its transcript while it
// records, shared with its housekeeping and the vendors' parsers. It has no
// lock: its users take turns under the recorder's discipline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/contracts/transcript_upload_records.h"
#include "core/harness/codex_subagent_turn_tracker.h"
#include "core/http/harness_title_client.h"
#include "core/recording/session_commits.h"
#include "core/recording/transcript_line_index.h"
#include "core/recording/transcript_line_map.h"

namespace drav {

// A pull request by (owner, repository name, number).
using PullRequestRef = std::tuple<std::string, std::string, int32_t>;

// Timestamps start at the earliest time (the zero value): "never".
struct WatchState {
  using TimePoint = std::chrono::system_clock::time_point;

  // Transcript lines processed so far: the acknowledged line cursor.
  int32_t lines_processed = 0;
  // Cursor transcripts only: the byte offset at which line `lines_processed`
  // starts, moved in lock step with it.
  int64_t byte_offset = 0;
  TranscriptLineIndex line_index;
  // Kept for rewritable (Copilot) transcripts only.
  std::optional<TranscriptLineMap> line_map;

  // Tool calls started and not yet finished (ids compared exactly).
  std::set<std::string, std::less<>> claude_pending_tool_calls;
  std::set<std::string, std::less<>> codex_pending_tool_calls;
  std::set<std::string, std::less<>> copilot_pending_tool_calls;
  // Copilot tool calls are tracked for this transcript (a main transcript).
  bool copilot_tool_tracking = false;
  // When the transcript last showed activity; the idle clock.
  std::chrono::system_clock::time_point last_activity_at{};

  CodexSubagentTurnTracker codex_subagent_turn;

  // Repository facts: the last sent with an upload, and the detected ones.
  std::optional<RepositoryPayload> last_sent_repository;
  std::optional<RepositoryPayload> repository;
  // The repository came from the transcript's evidence, not the directory.
  bool repository_from_evidence = false;
  TimePoint last_repo_detection{};
  std::optional<std::string> next_secondary_root;
  TimePoint last_secondary_probe{};
  TimePoint last_checkout_observation{};
  std::set<PullRequestRef> linked_pull_requests;
  // Before this time no created pull request is linked.
  TimePoint next_created_link_at{};

  CommitObservation commits = CommitObservation::Uncovered();
  TimePoint last_commit_check{};

  bool title_in_flight = false;
  bool titles_off = false;
  std::optional<HarnessTitlePost> last_title_attempt;
  TimePoint last_title_post_at{};
  TimePoint last_title_poll{};
  bool harness_title_recorded = false;
  // Whether the server records harness titles; none while unknown.
  std::optional<bool> harness_titles_recorded;
  TimePoint last_title_probe{};

  bool copilot_idle_endable = false;
  int64_t last_antigravity_gen_idx = -1;
  std::set<std::string, std::less<>> kiro_usage_emitted_anchors;
  std::vector<std::string> kiro_usage_pending_anchors;
  bool copilot_move_marker_staged = false;
  bool copilot_move_marker_sent = false;
  TimePoint copilot_move_next_lookup_at{};

  // Claude Code subagents started and not yet stopped; the idle check.
  std::set<std::string, std::less<>> open_claude_subagents;
  // Handed to the Antigravity subagent link scan.
  std::set<std::string, std::less<>> antigravity_links;
  // A real turn was seen; the idle check waits for one.
  bool real_turn_seen = false;
  // Subtracted from the idle time by the idle check.
  std::chrono::nanoseconds idle_allowance{0};
};

}  // namespace drav
