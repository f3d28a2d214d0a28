#pragma once

// What one agent (or pending launch) is doing: its turn, whether it waits
// for its person, its subagents and its launch stage. Runtimes, the output
// pump, input paths and hooks advance it from any thread. Each operation
// takes the clock's lock once; callbacks run after the lock is released, in
// a fixed order, so a callback may read the clock again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"

namespace drav {

// What hears an activity clock's changes; every call comes after the clock's
// lock is released.
class IActivityObserver {
 public:
  virtual ~IActivityObserver() = default;
  virtual void OnAwaitingInputChanged(bool awaiting) = 0;
  virtual void OnSettledChanged() = 0;
  virtual void OnTurnAttestedChanged() = 0;
  virtual void OnLaunchStageChanged() = 0;
  virtual void OnTurnEnded() = 0;
};

class AgentActivityClock {
 public:
  // Output this soon after a viewer's keystroke is taken for its echo.
  static constexpr std::chrono::seconds kViewerEchoWindow{1};
  // How long a subagent event's own stamp is trusted, and how long an
  // untouched subagent stays before it expires.
  static constexpr std::chrono::seconds kSubagentStampTrust{600};
  static constexpr std::chrono::seconds kSubagentExpiry{600};
  // A seen event at most this long (event time) after a stopped event of the
  // same subagent is the stopped subagent's late echo.
  static constexpr int64_t kSeenAfterStopIgnoreMs = 30'000;

  struct SnapshotView {
    int64_t activity_seq = 0;
    int64_t idle_ms = 0;
    int64_t age_ms = 0;
    bool turn_in_flight = false;
    bool operator==(const SnapshotView&) const = default;
  };

  struct QuietVerdict {
    bool eligible = false;
    std::chrono::milliseconds remaining{0};
    bool operator==(const QuietVerdict&) const = default;
  };

  struct SubagentExpiries {
    bool any_expired = false;
    bool next_pending = false;
    std::chrono::milliseconds next_in{0};
    bool operator==(const SubagentExpiries&) const = default;
  };

  // `clock` and `observer` must outlive this object.
  AgentActivityClock(const Clock& clock, IActivityObserver& observer,
                     int64_t initial_activity_seq = 0, int64_t prior_age_ms = 0);
  AgentActivityClock(const AgentActivityClock&) = delete;
  AgentActivityClock& operator=(const AgentActivityClock&) = delete;

  std::optional<std::string> LaunchStage() const;
  int64_t ActivitySeq() const;
  bool TurnInFlight() const;
  bool AwaitingInput() const;
  int64_t TurnAttestations() const;
  int64_t WaitGeneration() const;
  int64_t LastTurnStartedUtcTicks() const;
  // A turn is in flight, or a hook attested a turn end without one.
  bool TurnAttested() const;
  // Awaiting input with no live subagent and no expired live one pending.
  bool NothingInFlight() const;
  int64_t IdleForMs() const;
  // None while awaiting input.
  std::optional<std::chrono::milliseconds> WorkingFor() const;
  // None until a subagent event was seen.
  std::optional<int> LiveSubagents() const;
  SnapshotView Snapshot() const;

  void Advance();
  void AdvanceTerminalOutput(bool significant);
  void NoteViewerInput();
  void SetTurnInFlight(bool turn);
  void SetAwaitingInput(bool awaiting, bool attest);
  // Clears the wait only when it is still the wait of `generation`.
  void ClearAwaitingInputSince(int64_t generation);
  QuietVerdict QuietDue(std::chrono::milliseconds quiet) const;
  // Marks a quiet agent as awaiting input. Does not fire
  // on_awaiting_input_changed: the caller pulses.
  bool TryMarkQuiet(std::chrono::milliseconds quiet);
  bool SubagentSeen(std::string_view id, int64_t at_ms);
  bool SubagentStopped(std::string_view id, int64_t at_ms);
  SubagentExpiries TakeSubagentExpiries();
  void SetLaunchStage(std::string stage);
  void ClearLaunchStage();

 private:
  using SteadyTime = Clock::SteadyTime;
  struct SubagentRecord {
    bool live = false;
    SteadyTime stamp;
    int64_t at = 0;
  };

  int64_t ElapsedMs(SteadyTime since, SteadyTime now) const;
  void ActivityLocked(bool significant, SteadyTime now);
  bool ClearQuietMarkLocked(SteadyTime now);
  bool NothingInFlightLocked() const;
  bool TurnAttestedLocked() const { return turn_in_flight_ || turn_end_attested_; }
  QuietVerdict QuietDueLocked(std::chrono::milliseconds quiet, SteadyTime now) const;
  bool SubagentSeenLocked(const std::string& id, int64_t at_ms, SteadyTime now);
  bool SubagentStoppedLocked(const std::string& id, int64_t at_ms, SteadyTime now);
  const Clock& clock_;
  IActivityObserver& observer_;
  mutable std::mutex mutex_;
  std::optional<std::string> launch_stage_;
  int64_t activity_seq_;
  int64_t turn_attestations_ = 0;
  int64_t wait_generation_ = 0;
  int64_t last_turn_started_utc_ticks_ = 0;
  bool turn_in_flight_ = false;
  bool awaiting_input_ = false;
  bool quiet_mark_ = false;
  bool turn_end_attested_ = false;
  bool subagents_tracked_ = false;
  bool viewer_input_seen_ = false;
  SteadyTime viewer_input_at_;
  SteadyTime created_at_;
  int64_t prior_age_ms_;
  SteadyTime last_activity_;
  SteadyTime last_significant_activity_;
  SteadyTime status_since_;
  SteadyTime work_began_;
  std::map<std::string, SubagentRecord> subagents_;
  std::map<std::string, int64_t> expired_live_subagents_;
};

}  // namespace drav
