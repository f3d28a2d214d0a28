#pragma once

// The state one transcript recorder keeps for its transcript while it
// records, shared with its housekeeping and the vendors' parsers. It has no
// lock: its users take turns under the recorder's discipline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/shared.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/harness/harness_title_store.h"
#include "core/harness/harness_title_tracker.h"
#include "core/http/harness_title_client.h"
#include "core/recording/raw_line_observer.h"
#include "core/recording/session_commits.h"
#include "core/recording/transcript_line_index.h"
#include "core/recording/transcript_line_map.h"
#include "core/recording/vendor_recorder_state.h"
#include "core/repo/created_pull_request.h"
#include "core/repo/created_pull_request_evidence.h"

namespace drav {

// A pull request by (owner, repository name, number).
using PullRequestRef = std::tuple<std::string, std::string, int32_t>;

// Timestamps start at the earliest time (the zero value): "never".
struct WatchState {
  using TimePoint = std::chrono::system_clock::time_point;

  // Transcript lines processed so far: the acknowledged line cursor.
  int32_t lines_processed = 0;
  TranscriptLineIndex line_index;
  // Kept for rewritable transcripts only.
  std::optional<TranscriptLineMap> line_map;

  // When the transcript last showed activity; the idle clock.
  std::chrono::system_clock::time_point last_activity_at{};

  // What the vendor's recorder steps keep of their own; they put theirs
  // here when they are made.
  Shared<VendorRecorderState> vendor = MakeShared<VendorRecorderState>();

  // Repository facts: the last sent with an upload, and the detected ones.
  std::optional<RepositoryPayload> last_sent_repository;
  std::optional<RepositoryPayload> repository;
  // The repository came from the transcript's evidence, not the directory.
  bool repository_from_evidence = false;
  TimePoint last_repo_detection{};
  std::set<PullRequestRef> linked_pull_requests;
  // Created in the session and not yet linked; the front is tried first.
  std::vector<CreatedPullRequest> created_pull_requests;
  // The vendor adapter's record of creations seen in the transcript, drained
  // into the list above after each line.
  CreatedPullRequestEvidence created_pull_request_evidence;
  // Before this time no created pull request is linked.
  TimePoint next_created_link_at{};

  CommitObservation commits = CommitObservation::Uncovered();
  TimePoint last_commit_check{};

  // Harness titles of a source with a title store: what was read and
  // posted, and a store read started and not yet consumed.
  std::optional<HarnessTitleTracker> title_tracker;
  std::optional<HarnessTitleRead> harness_title_read;
  bool title_in_flight = false;
  bool titles_off = false;
  std::optional<HarnessTitlePost> last_title_attempt;
  TimePoint last_title_post_at{};
  TimePoint last_title_poll{};
  bool harness_title_recorded = false;
  // Whether the server records harness titles; none while unknown.
  std::optional<bool> harness_titles_recorded;
  TimePoint last_title_probe{};

  // A real turn was seen (or the vendor never waits for one): the lines are
  // no longer held back, and the idle check may end the session.
  bool real_turn_seen = false;
  // Time the recording hub was down: subtracted from the idle time.
  std::chrono::nanoseconds idle_allowance{0};

  // The recorder's gate on a main transcript's first lines: they are held
  // back until the session has a real turn.
  std::vector<std::string> buffered_lines;
  std::vector<int32_t> buffered_line_numbers;
  // The cursor value the last buffering pass reached.
  int32_t buffered_through = 0;
  // "Transcript is shorter than the line cursor" was logged for the present
  // episode.
  bool shorter_warned = false;
  // A final pass held back an unterminated last line.
  bool final_line_held = false;
  // When the recording hub went down, while it is down.
  std::optional<TimePoint> paused_since;
  TimePoint watch_started_at{};
  // Given each pass's raw lines; installed by the housekeeping of a source
  // whose lines it reads, else none.
  std::shared_ptr<const IRawLineObserver> line_observer;

  // Titles from the recorder.
  std::optional<std::string> first_user_text;
  std::optional<std::string> first_assistant_text;
  int32_t event_count = 0;
  int32_t title_attempts = 0;
  // The last generated-title run started.
  std::optional<Completion<Done>> pending_title;
  bool initial_title_sent = false;
  bool full_scan_done = false;
  bool generated_title_posted = false;
  bool vendor_generated_title = false;
  bool title_line_seen = false;
  // Side work started from the state (title generation) runs under it.
  CancelToken background;
};

}  // namespace drav
