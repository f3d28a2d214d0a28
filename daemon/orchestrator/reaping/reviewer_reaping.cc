// Ending review-flow reviewers: the claim that makes a reap or a park safe
// against an input delivery racing it, the reap (a normal stop), and the park
// (the server keeps the reviewer's slot resumable, then it is stopped).

#include "daemon/orchestrator/reaping/reviewer_reaping.h"

#include <fmt/format.h>

#include "daemon/orchestrator/agent_activity_clock.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kReapLogAborted{12301, LogLevel::kInformation, "LogReapAborted",
                                     "Reap of review-flow reviewer {AgentId} ({Reason}) aborted at the claim: {Cause}"};
constexpr LogMessage kReapLogAbortedOnActivity{
    12302, LogLevel::kInformation, "LogReapAbortedOnActivity",
    "Reap of review-flow reviewer {AgentId} ({Reason}) aborted at the claim: activity advanced from generation "
    "{SelectedGeneration} to {CurrentGeneration} since it was selected"};
constexpr LogMessage kReapLogAlreadyClaimed{
    12303, LogLevel::kDebug, "LogReapAlreadyClaimed",
    "Reap of review-flow reviewer {AgentId} ({Reason}) aborted at the claim: another claim got there first"};
constexpr LogMessage kReapLogUnsectionedClaim{
    12304, LogLevel::kWarning, "LogUnsectionedReapClaim",
    "Reaping review-flow reviewer {AgentId} ({Reason}) without the per-agent delivery section: a delivery held it for "
    "more than {WaitSeconds:F0}s, and the absolute lifetime cap is not deferrable by an in-flight (possibly "
    "permanently parked) write"};
constexpr LogMessage kReapLogReaping{12305, LogLevel::kInformation, "LogReapingReviewer",
                                     "Reaping review-flow reviewer {AgentId} ({Reason}); age {AgeHours:F1}h, idle "
                                     "{IdleHours:F1}h"};
constexpr LogMessage kReapLogReapFailed{12306, LogLevel::kWarning, "LogReapFailed",
                                        "Reaping review-flow reviewer {AgentId} ({Reason}) failed"};
constexpr LogMessage kReapLogParked{
    12307, LogLevel::kInformation, "LogReviewerParked",
    "Parked resumable review-flow reviewer {AgentId} (canonical session {CanonicalSessionId}): slot freed, Codex "
    "thread kept alive for resume; hosted session-end suppressed"};
constexpr LogMessage kReapLogParkRejected{
    12308, LogLevel::kInformation, "LogReviewerParkRejected",
    "Park of review-flow reviewer {AgentId} was REJECTED by the server — ending it on the normal path instead of "
    "parking"};
constexpr LogMessage kReapLogParkAmbiguous{
    12309, LogLevel::kInformation, "LogReviewerParkAmbiguous",
    "Park of review-flow reviewer {AgentId} got no definite reply (ambiguous) — leaving it intact for the next sweep "
    "to retry"};
constexpr LogMessage kReapLogParkFailed{12310, LogLevel::kWarning, "LogParkFailed",
                                        "Parking review-flow reviewer {AgentId} ({Reason}) failed"};

// There are 3.6e6 milliseconds in an hour, so 5400000 becomes "1.5".
std::string Hours(int64_t milliseconds) { return fmt::format("{:.1f}", static_cast<double>(milliseconds) / 3.6e6); }

}  // namespace

ReviewerReaping::ReviewerReaping(const Clock& clock, AgentTable& table, IOrchestratorHub& hub, IReviewerStop& stop,
                                 ReviewerReapLimits limits, CancelToken shutdown, Logger logger)
    : clock_(clock),
      table_(table),
      hub_(hub),
      stop_(stop),
      limits_(std::move(limits)),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

std::vector<ReapCandidate> ReviewerReaping::FindReviewersToReap() const {
  // The qualified name reaches the free function; unqualified, the lookup would stop at this
  // member.
  return drav::FindReviewersToReap(table_.Agents(), limits_);
}

bool ReviewerReaping::IsResumableReviewer(const AgentInstance& agent) {
  return agent.kind == LaunchKind::kReviewFlow && agent.RuntimeTransport() == "app-server";
}

// Moves the claim flag from 0 to 1 atomically, so one caller wins and the others get false. The
// end reason is written after the win, which keeps a losing claim from overwriting the winner's
// reason.
bool ReviewerReaping::TryLatchReapClaim(const ReapCandidate& candidate) {
  AgentInstance& agent = *candidate.agent;
  int32_t expected = 0;
  if (!agent.reap_claimed.compare_exchange_strong(expected, 1)) {
    logger_.Log(kReapLogAlreadyClaimed, agent.id, candidate.reason);
    return false;
  }
  // A park starts with a provisional reason because the server has not answered yet;
  // ParkReviewerAsync replaces it once the answer is known.
  agent.pending_end_reason = candidate.park ? std::string("agent_exited") : candidate.reason;
  return true;
}

// Enters the agent's delivery gate, then checks again what the selection saw, because the agent
// may have stopped, been replaced or become active during the wait. A false result leaves the
// claim flag as it was found. The permit is local to this coroutine, so after it returns the flag,
// and no longer the gate, protects the stop or park that follows.
asio::awaitable<bool> ReviewerReaping::TryClaimReapAsync(ReapCandidate candidate, CancelToken cancel) {
  const AgentPtr agent = candidate.agent;
  const std::string& id = agent->id;
  auto abort = [&](std::string_view cause) {
    logger_.Log(kReapLogAborted, id, candidate.reason, cause);
    return false;
  };
  // Compares the instance and not just the id, so a different agent now registered under the same
  // id does not count as this one.
  auto still_ours = [&] { return table_.Find(id) == agent; };

  std::optional<AsyncGate::Permit> section;
  bool section_timed_out = false;
  {
    // The limit ends with this block, so its expiry is saved in section_timed_out. That separates
    // a delivery that held the gate for the full 20 s from a wait that ended for another reason,
    // such as shutdown, which gives up without logging.
    TimeLimit limit = co_await TimeLimit::Start(clock_, kReapClaimSectionWait, cancel);
    section = co_await agent->BorrowedSnapshotGate().EnterAsync(limit.Token());
    section_timed_out = !section && limit.Expired();
  }
  if (!section) {
    if (!section_timed_out) co_return false;
    // A fenced candidate can simply be dropped, since a later heartbeat selects the reviewer again
    // if it is still past a limit.
    if (candidate.fenced_on_activity) co_return abort("delivery_in_progress");
    // The absolute lifetime cap: a delivery that never ends must not keep
    // the reviewer alive; the delivery notices the claim on its re-check.
    if (!still_ours()) co_return abort("agent_gone");
    if (agent->status != agent_status::kRunning) co_return abort("not_running");
    if (!TryLatchReapClaim(candidate)) co_return false;
    logger_.Log(kReapLogUnsectionedClaim, id, candidate.reason, kReapClaimSectionWait.count());
    co_return true;
  }

  // No suspension point lies between these checks and the latch, so no other coroutine on the loop
  // can change the agent in between.
  if (!still_ours()) co_return abort("agent_gone");
  if (agent->status != agent_status::kRunning) co_return abort("not_running");
  AgentActivityClock::SnapshotView activity{};
  if (agent->activity_clock) activity = agent->activity_clock->Snapshot();
  // A reviewer selected at generation 41 and found at 42 has been active since, so the reasons for
  // ending it no longer hold. A candidate past the absolute cap is not fenced and goes on
  // regardless.
  if (candidate.fenced_on_activity && activity.activity_seq != candidate.activity_generation) {
    logger_.Log(kReapLogAbortedOnActivity, id, candidate.reason, candidate.activity_generation, activity.activity_seq);
    co_return false;
  }
  if (!TryLatchReapClaim(candidate)) co_return false;
  logger_.Log(kReapLogReaping, id, candidate.reason, Hours(activity.age_ms), Hours(activity.idle_ms));
  co_return true;
}

asio::awaitable<void> ReviewerReaping::StopClaimedReapAsync(ReapCandidate candidate) {
  // Looked up again because awaits lie between the claim and this stop, in a park the server's
  // reply as well. The stop goes by id alone, so without this test it could end a newer agent that
  // has taken the id.
  if (table_.Find(candidate.Id()) != candidate.agent) {
    logger_.Log(kReapLogAborted, candidate.Id(), candidate.reason, "agent_gone");
    co_return;
  }
  co_await stop_.StopAgentAsync(candidate.Id());
}

asio::awaitable<void> ReviewerReaping::ReapReviewerAsync(ReapCandidate candidate) {
  try {
    if (!co_await TryClaimReapAsync(candidate, shutdown_)) co_return;
    co_await StopClaimedReapAsync(candidate);
  } catch (...) {
    logger_.Log(kReapLogReapFailed, candidate.Id(), candidate.reason);
  }
}

asio::awaitable<void> ReviewerReaping::ParkReviewerAsync(ReapCandidate candidate, CancelToken cancel) {
  // The reference stays valid for the whole coroutine because the candidate is a by-value
  // parameter. The calls below copy it and do not move it, so the catch block can still read it.
  AgentInstance& agent = *candidate.agent;
  try {
    // Set before the first suspension, so a heartbeat that runs during the claim wait or the
    // server call does not select this reviewer for parking a second time.
    agent.park_attempt_in_flight = true;
    if (!co_await TryClaimReapAsync(candidate, cancel)) {
      agent.park_attempt_in_flight = false;
      co_return;
    }
    std::string session_id;
    // Without a transcript source, or with one that has no session id, the park is reported with
    // an empty session id.
    if (const auto& source = agent.transcript_source) {
      session_id = (*source)->AcpSessionId().value_or("");
    }
    // The server is asked before anything is stopped: its answer decides the end reason, and an
    // ambiguous one must find the reviewer still running.
    const ParkAnswer answer = co_await hub_.ReportParticipantParkedAsync(
        agent.id, session_id, std::string(reap_reason::kParkedResumable), cancel);
    switch (answer) {
      case ParkAnswer::kParked:
        // Replaced before the stop is awaited, so the reviewer ends under the server's decision
        // and not under the provisional reason. The rejected case follows the same order.
        agent.pending_end_reason = reap_reason::kParkedResumable;
        logger_.Log(kReapLogParked, agent.id, session_id);
        co_await StopClaimedReapAsync(candidate);
        break;
      case ParkAnswer::kRejected:
        agent.pending_end_reason = reap_reason::kParkRejected;
        logger_.Log(kReapLogParkRejected, agent.id);
        co_await StopClaimedReapAsync(candidate);
        break;
      case ParkAnswer::kAmbiguous:
        // The reviewer stays as it was, so a later sweep may park it again.
        agent.pending_end_reason = "agent_exited";
        // The claim has to be released here; with the flag still at 1, each later park or reap
        // would lose the exchange in TryLatchReapClaim.
        agent.reap_claimed.store(0);
        logger_.Log(kReapLogParkAmbiguous, agent.id);
        agent.park_attempt_in_flight = false;
        break;
    }
  } catch (...) {
    agent.park_attempt_in_flight = false;
    logger_.Log(kReapLogParkFailed, agent.id, candidate.reason);
  }
}

}  // namespace drav
