/*
 * Keeps one agent's state behind a single mutex: steady-clock stamps, turn and wait flags,
 * counters and two maps of subagents. Mutators read the clock before locking, change fields
 * through the Locked helpers, and note in local booleans which observer calls are due. Two kinds
 * of wait share awaiting_input_: a reported one, and one inferred from silence by TryMarkQuiet,
 * which quiet_mark_ tags so that later output can undo it. wait_generation_ numbers the waits, so
 * a delayed clear misses a newer one. Subagent events are ordered by their own times, while expiry
 * runs on the steady clock.
 */
#include "daemon/orchestrator/agent_activity_clock.h"

#include <algorithm>
#include <utility>

#include "core/json/values.h"

namespace drav {

namespace {

// Wall-clock time feeds just last_turn_started_utc_ticks_; durations use the steady clock, so a
// system time change cannot distort them.
int64_t UtcTicksNow(const Clock& clock) {
  return json::DateTimeOffset::FromSystemTime(clock.UtcNow()).utc_ticks;
}

}  // namespace

AgentActivityClock::AgentActivityClock(const Clock& clock, IActivityObserver& observer,
                                       int64_t initial_activity_seq, int64_t prior_age_ms)
    : clock_(clock),
      observer_(observer),
      activity_seq_(initial_activity_seq),
      prior_age_ms_(prior_age_ms) {
  // One reading seeds every stamp, so the quiet countdown and WorkingFor both start at
  // construction. viewer_input_at_ gets a value too, but viewer_input_seen_ stays false, so early
  // output is not mistaken for an echo.
  const SteadyTime now = clock_.SteadyNow();
  viewer_input_at_ = now;
  created_at_ = now;
  last_activity_ = now;
  last_significant_activity_ = now;
  status_since_ = now;
  work_began_ = now;
}

int64_t AgentActivityClock::ElapsedMs(SteadyTime since, SteadyTime now) const {
  // Callers read the clock before taking the lock, so another thread may have stored a later stamp
  // by now; that counts as zero, not as a negative time.
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Insignificant output still raises the sequence and resets the idle time, but it does not restart
// the countdown in QuietDueLocked.
void AgentActivityClock::ActivityLocked(bool significant, SteadyTime now) {
  ++activity_seq_;
  last_activity_ = now;
  if (significant) last_significant_activity_ = now;
}

// Undoes a wait set by TryMarkQuiet and leaves a reported wait standing. The caller must hold the
// lock and, on true, report the change after releasing it.
bool AgentActivityClock::ClearQuietMarkLocked(SteadyTime now) {
  if (!quiet_mark_) return false;
  quiet_mark_ = false;
  awaiting_input_ = false;
  status_since_ = now;
  work_began_ = now;
  return true;
}

bool AgentActivityClock::NothingInFlightLocked() const {
  // A subagent that expired while live still counts as in flight until SubagentStopped removes it
  // from expired_live_subagents_.
  if (!awaiting_input_ || !expired_live_subagents_.empty()) return false;
  return std::none_of(subagents_.begin(), subagents_.end(), [](const auto& entry) { return entry.second.live; });
}

std::optional<std::string> AgentActivityClock::LaunchStage() const {
  std::lock_guard lock(mutex_);
  return launch_stage_;
}

int64_t AgentActivityClock::ActivitySeq() const {
  std::lock_guard lock(mutex_);
  return activity_seq_;
}

bool AgentActivityClock::TurnInFlight() const {
  std::lock_guard lock(mutex_);
  return turn_in_flight_;
}

bool AgentActivityClock::AwaitingInput() const {
  std::lock_guard lock(mutex_);
  return awaiting_input_;
}

int64_t AgentActivityClock::TurnAttestations() const {
  std::lock_guard lock(mutex_);
  return turn_attestations_;
}

int64_t AgentActivityClock::WaitGeneration() const {
  std::lock_guard lock(mutex_);
  return wait_generation_;
}

int64_t AgentActivityClock::LastTurnStartedUtcTicks() const {
  std::lock_guard lock(mutex_);
  return last_turn_started_utc_ticks_;
}

bool AgentActivityClock::TurnAttested() const {
  std::lock_guard lock(mutex_);
  return TurnAttestedLocked();
}

bool AgentActivityClock::NothingInFlight() const {
  std::lock_guard lock(mutex_);
  return NothingInFlightLocked();
}

int64_t AgentActivityClock::IdleForMs() const {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  return ElapsedMs(last_activity_, now);
}

std::optional<std::chrono::milliseconds> AgentActivityClock::WorkingFor() const {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  if (awaiting_input_) return std::nullopt;
  return std::chrono::milliseconds(ElapsedMs(work_began_, now));
}

std::optional<int> AgentActivityClock::LiveSubagents() const {
  std::lock_guard lock(mutex_);
  // Separates "no subagent event yet" from a count of zero, which also results when the known
  // subagents have stopped or expired.
  if (!subagents_tracked_) return std::nullopt;
  return static_cast<int>(
      std::count_if(subagents_.begin(), subagents_.end(), [](const auto& entry) { return entry.second.live; }));
}

AgentActivityClock::SnapshotView AgentActivityClock::Snapshot() const {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  // Age carries over from before this object: with prior_age_ms_ 5000 and 200 ms since
  // construction, age_ms is 5200.
  return SnapshotView{activity_seq_, ElapsedMs(last_activity_, now), prior_age_ms_ + ElapsedMs(created_at_, now),
                      turn_in_flight_};
}

void AgentActivityClock::Advance() {
  bool cleared = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    cleared = ClearQuietMarkLocked(now);
    ActivityLocked(true, now);
  }
  if (cleared) observer_.OnAwaitingInputChanged(false);
}

void AgentActivityClock::AdvanceTerminalOutput(bool significant) {
  bool cleared = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    const bool echo = viewer_input_seen_ && now - viewer_input_at_ < kViewerEchoWindow;
    // An echo of the viewer's typing does not show that the agent resumed work, so it leaves the
    // quiet mark. It is still passed to ActivityLocked below with its significance unchanged.
    if (significant && !echo) cleared = ClearQuietMarkLocked(now);
    ActivityLocked(significant, now);
  }
  if (cleared) observer_.OnAwaitingInputChanged(false);
}

void AgentActivityClock::NoteViewerInput() {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  viewer_input_seen_ = true;
  viewer_input_at_ = now;
}

void AgentActivityClock::SetTurnInFlight(bool turn) {
  bool ended = false;
  bool awaiting_changed = false;
  bool new_awaiting = false;
  bool attested_before = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    const int64_t utc_ticks = UtcTicksNow(clock_);
    std::lock_guard lock(mutex_);
    // Both this and ended must be taken before turn_in_flight_ is overwritten, since they describe
    // the old state.
    attested_before = TurnAttestedLocked();
    ended = turn_in_flight_ && !turn;
    turn_in_flight_ = turn;
    // Starting a turn ends the wait and ending one begins it. A repeated false, with no turn to
    // end, keeps the current wait.
    new_awaiting = turn ? false : (ended ? true : awaiting_input_);
    quiet_mark_ = false;
    if (ended) ++wait_generation_;
    if (turn) {
      ++turn_attestations_;
      last_turn_started_utc_ticks_ = utc_ticks;
    }
    if (!new_awaiting) {
      status_since_ = now;
      // awaiting_input_ still holds the old value here, so a repeated turn start does not reset
      // the time WorkingFor reports.
      if (awaiting_input_) work_began_ = status_since_;
    }
    awaiting_changed = awaiting_input_ != new_awaiting;
    awaiting_input_ = new_awaiting;
    // With this cleared, TurnAttestedLocked equals turn, which is why comparing attested_before
    // with turn below is enough. Going from an attested end straight to a running turn is true
    // before and after, so no call is made.
    turn_end_attested_ = false;
    ActivityLocked(true, now);
  }
  if (ended) observer_.OnTurnEnded();
  if (awaiting_changed) observer_.OnAwaitingInputChanged(new_awaiting);
  if (attested_before != turn) observer_.OnTurnAttestedChanged();
}

// Applies a reported wait or its end. Unlike SetTurnInFlight, it leaves the activity sequence and
// idle time alone.
void AgentActivityClock::SetAwaitingInput(bool awaiting, bool attest) {
  bool changed = false;
  bool attested_flips = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    const int64_t utc_ticks = UtcTicksNow(clock_);
    std::lock_guard lock(mutex_);
    quiet_mark_ = false;
    changed = awaiting_input_ != awaiting;
    // Without a turn in flight, TurnAttested is just turn_end_attested_, which is about to become
    // !awaiting. It flips when the old value equals awaiting: old false with awaiting false
    // becomes true.
    attested_flips = attest && !turn_in_flight_ && turn_end_attested_ == awaiting;
    if (awaiting) {
      // Counts even when already waiting, so a clear that holds the earlier generation no longer
      // applies.
      ++wait_generation_;
    } else {
      if (attest) {
        ++turn_attestations_;
        last_turn_started_utc_ticks_ = utc_ticks;
      }
      status_since_ = now;
      if (changed) work_began_ = status_since_;
    }
    awaiting_input_ = awaiting;
    if (attest) turn_end_attested_ = !awaiting;
  }
  if (changed) observer_.OnAwaitingInputChanged(awaiting);
  if (attested_flips) observer_.OnTurnAttestedChanged();
}

void AgentActivityClock::ClearAwaitingInputSince(int64_t generation) {
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    // If a caller noted generation 4 and a new wait made it 5, clearing with 4 does nothing.
    if (!awaiting_input_ || wait_generation_ != generation) return;
    awaiting_input_ = false;
    quiet_mark_ = false;
    status_since_ = now;
    work_began_ = now;
  }
  observer_.OnAwaitingInputChanged(false);
}

AgentActivityClock::QuietVerdict AgentActivityClock::QuietDueLocked(std::chrono::milliseconds quiet,
                                                                    SteadyTime now) const {
  const bool live_subagent =
      std::any_of(subagents_.begin(), subagents_.end(), [](const auto& entry) { return entry.second.live; });
  if (awaiting_input_ || turn_in_flight_ || quiet_mark_ || live_subagent) return {};
  const int64_t quiet_ms = quiet.count();
  // Both the last significant output and the last status change must be old enough, so the longer
  // remainder wins. With quiet 10000 ms, output 4000 ms ago and status 9000 ms ago, 6000 ms
  // remain.
  const int64_t remaining = std::max(quiet_ms - ElapsedMs(last_significant_activity_, now),
                                     quiet_ms - ElapsedMs(status_since_, now));
  return QuietVerdict{true, std::chrono::milliseconds(std::max<int64_t>(remaining, 0))};
}

AgentActivityClock::QuietVerdict AgentActivityClock::QuietDue(std::chrono::milliseconds quiet) const {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  return QuietDueLocked(quiet, now);
}

bool AgentActivityClock::TryMarkQuiet(std::chrono::milliseconds quiet) {
  bool attested_cleared = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    // Checking and marking under one lock keeps activity from another thread from slipping in
    // between.
    const QuietVerdict verdict = QuietDueLocked(quiet, now);
    if (!verdict.eligible || verdict.remaining.count() > 0) return false;
    awaiting_input_ = true;
    quiet_mark_ = true;
    // Eligibility ruled out a turn in flight, so turn_end_attested_ alone decides whether
    // TurnAttested changes.
    attested_cleared = turn_end_attested_;
    turn_end_attested_ = false;
    ++wait_generation_;
  }
  if (attested_cleared) observer_.OnTurnAttestedChanged();
  return true;
}

// Returns true when the subagent becomes live, and false for a refresh of a live one or a dropped
// event.
bool AgentActivityClock::SubagentSeenLocked(const std::string& id, int64_t at_ms, SteadyTime now) {
  subagents_tracked_ = true;
  auto found = subagents_.find(id);
  if (found == subagents_.end()) {
    subagents_.emplace(id, SubagentRecord{true, now, at_ms});
    return true;
  }
  SubagentRecord& record = found->second;
  // Within the trust window event times decide. After a stop at 100000, a seen event at 125000 is
  // dropped (gap 25000), while one at 130001 revives the subagent. Dropped events do not renew the
  // stamp; past the window, any event is accepted.
  if (now - record.stamp < kSubagentStampTrust) {
    const bool older = at_ms < record.at;
    // Event times come from hooks: a gap that overflows is no echo.
    int64_t gap = 0;
    const bool overflow = __builtin_sub_overflow(at_ms, record.at, &gap);
    const bool echo_of_stop = !record.live && !overflow && gap <= kSeenAfterStopIgnoreMs;
    if (older || echo_of_stop) return false;
  }
  const bool was_live = record.live;
  record = SubagentRecord{true, now, at_ms};
  return !was_live;
}

// Returns true when the answer of LiveSubagents may change, which includes the first event ever,
// as that turns none into a count.
bool AgentActivityClock::SubagentStoppedLocked(const std::string& id, int64_t at_ms, SteadyTime now) {
  const bool tracked_before = subagents_tracked_;
  subagents_tracked_ = true;
  // Done before the record checks so that it happens even if they return early. A stop older than
  // the expired record's event time does not settle it.
  if (auto expired = expired_live_subagents_.find(id);
      expired != expired_live_subagents_.end() && expired->second <= at_ms) {
    expired_live_subagents_.erase(expired);
  }
  auto found = subagents_.find(id);
  if (found == subagents_.end()) {
    // Remembering a stop for an unknown id lets a late seen event be recognised as its echo.
    subagents_.emplace(id, SubagentRecord{false, now, at_ms});
    return !tracked_before;
  }
  SubagentRecord& record = found->second;
  // A repeated stop keeps the first stop's time and stamp, so neither the echo window nor the
  // expiry is extended.
  if (!record.live) return false;
  if (now - record.stamp < kSubagentStampTrust && at_ms < record.at) return false;
  record = SubagentRecord{false, now, at_ms};
  return true;
}

bool AgentActivityClock::SubagentSeen(std::string_view id, int64_t at_ms) {
  bool answer = false;
  bool settled_changed = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    // The settled state depends on the wait and on both maps, so it is compared before and after
    // rather than derived from the answer.
    const bool before = NothingInFlightLocked();
    answer = SubagentSeenLocked(std::string(id), at_ms, now);
    settled_changed = before != NothingInFlightLocked();
  }
  if (settled_changed) observer_.OnSettledChanged();
  return answer;
}

bool AgentActivityClock::SubagentStopped(std::string_view id, int64_t at_ms) {
  bool answer = false;
  bool settled_changed = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    const bool before = NothingInFlightLocked();
    answer = SubagentStoppedLocked(std::string(id), at_ms, now);
    settled_changed = before != NothingInFlightLocked();
  }
  if (settled_changed) observer_.OnSettledChanged();
  return answer;
}

AgentActivityClock::SubagentExpiries AgentActivityClock::TakeSubagentExpiries() {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  SubagentExpiries answer;
  std::optional<std::chrono::nanoseconds> next;
  for (auto it = subagents_.begin(); it != subagents_.end();) {
    const auto age = now - it->second.stamp;
    if (age >= kSubagentExpiry) {
      if (it->second.live) {
        // Moving a live record here keeps NothingInFlight false across the expiry, so no settled
        // callback is due. Stopped records are simply forgotten.
        expired_live_subagents_[it->first] = it->second.at;
        answer.any_expired = true;
      }
      it = subagents_.erase(it);
      continue;
    }
    if (it->second.live) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kSubagentExpiry - age);
      // Tracks the live subagent that expires soonest: a stamp 590 s old leaves 10 s. Stopped ones
      // set no deadline.
      if (!next || left < *next) next = left;
    }
    ++it;
  }
  if (next) {
    answer.next_pending = true;
    answer.next_in = std::chrono::duration_cast<std::chrono::milliseconds>(*next);
  }
  return answer;
}

void AgentActivityClock::SetLaunchStage(std::string stage) {
  bool changed = false;
  {
    const SteadyTime now = clock_.SteadyNow();
    std::lock_guard lock(mutex_);
    // Must be compared before stage is moved from. An unset stage differs from any string, even an
    // empty one.
    changed = launch_stage_ != stage;
    launch_stage_ = std::move(stage);
    ActivityLocked(true, now);
  }
  if (changed) observer_.OnLaunchStageChanged();
}

// Counts as activity but makes no observer call, unlike SetLaunchStage.
void AgentActivityClock::ClearLaunchStage() {
  const SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  launch_stage_.reset();
  ActivityLocked(true, now);
}

}  // namespace drav
