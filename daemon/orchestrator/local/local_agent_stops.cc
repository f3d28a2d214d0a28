/*
 * Answers a stop request with one reply frame, looking for the target in turn among attached
 * sessions, the agent table, launches still starting, the resume ledger and pid records. An empty
 * target takes a separate path that stops or skips everything at once. Outcomes become lines of
 * id, tab and state, while a named agent of a protected kind without force gets an error frame
 * instead. The table can change at each co_await, so an agent is looked up again after its
 * launches have settled.
 */
#include "daemon/orchestrator/local/local_agent_stops.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/await_all.h"
#include "daemon/control/control_connection.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStopMidRound = "Stopping it mid-round leaves the flow without a participant.";
constexpr std::string_view kStopDiscardsReview = "Stopping it discards the review before it can report back.";
// Starts with a space because it is appended directly after one of the two sentences above.
constexpr std::string_view kStopForceHint = " Pass --force to stop it anyway.";

std::string StopLine(const std::string& id, bool stopped) { return id + (stopped ? "\tstopped" : "\tfailed"); }

// Every kind but kReviewFlow gets the review sentence. For id "a1" and protection "review agent"
// the text is "a1 is a review agent. Stopping it discards the review before it can report back.
// Pass --force to stop it anyway."
LocalFrame StopProtectedRefusal(const std::string& id, LaunchKind kind, const std::string& protection) {
  return LocalFrame::Error(id + " is a " + protection + ". " +
                           std::string(kind == LaunchKind::kReviewFlow ? kStopMidRound : kStopDiscardsReview) +
                           std::string(kStopForceHint));
}

LocalFrame StopAck(std::string text) { return LocalFrame::Text(FrameType::kStopAck, std::move(text)); }

// The reply for an agent nobody knows: a stop line in the second protocol.
LocalFrame MissingReply(const std::string& target, bool is_v2) {
  // The target may have failed the id check, so the line carries what EchoedAgentName makes of it,
  // not the raw request text.
  return is_v2 ? StopAck(LocalFrame::EchoedAgentName(target) + "\tmissing") : LocalFrame::NoSuchAgent(target);
}

}  // namespace

// An empty result means the stop may go ahead. Without force only kDefault passes.
std::optional<LocalFrame> LocalAgentStops::StopRefusal(const AgentInstance& agent, bool force) const {
  if (force || agent.kind == LaunchKind::kDefault) return std::nullopt;
  return StopProtectedRefusal(agent.id, agent.kind, local_agent::ProtectionReason(agent));
}

// The reference is held across the suspension, so the caller's pointer must outlive the awaitable.
// StopAllReplyAsync keeps its snapshot until all stops have answered.
asio::awaitable<std::string> LocalAgentStops::StopOneLine(const AgentPtr& agent) {
  co_return StopLine(agent->id, co_await run_end_.StopAgentCoreAsync(agent));
}

asio::awaitable<LocalFrame> LocalAgentStops::StopReplyAsync(bool force, std::string target, bool is_v2) {
  if (target.empty()) co_return co_await StopAllReplyAsync(force);

  // The id names pid-record and ledger files: an id that fails the shared
  // check is nobody's.
  if (!IsValidAgentId(target)) co_return MissingReply(target, is_v2);

  // The condition tests whether there is an answer, not whether it is true: an empty optional lets
  // the search go on, while a contained false ends it with "failed".
  if (std::optional<bool> stopped = attached_.Stop(target)) {
    co_return StopAck(StopLine(target, *stopped));
  }
  // Taken once, so the launches checked for protection are the same ones that are cancelled below.
  std::vector<std::shared_ptr<CancellableLaunch>> launches = admission_.CancellableLaunchesFor(target);
  auto refuse_starting = [&]() -> std::optional<LocalFrame> {
    if (force) return std::nullopt;
    // One protected launch refuses the whole stop, and then none of the target's launches is
    // cancelled.
    for (const auto& launch : launches) {
      if (launch->kind() != LaunchKind::kDefault) {
        return LocalFrame::Error(target + " is a starting " + local_agent::KindText(launch->kind()) +
                                 " launch. Pass --force to cancel it anyway.");
      }
    }
    return std::nullopt;
  };

  if (AgentPtr agent = table_.Find(target)) {
    // Both refusals come before the first co_await of this branch, so a refused stop has neither
    // cancelled a launch nor ended the agent.
    if (std::optional<LocalFrame> refusal = StopRefusal(*agent, force)) co_return *refusal;
    if (std::optional<LocalFrame> refusal = refuse_starting()) co_return *refusal;
    // If the launches do not settle, the agent is left running and the answer is "failed".
    if (!co_await admission_.SettleCancelledLaunchesAsync(launches)) co_return StopAck(StopLine(target, false));
    // The agent may have left the table while the launches settled. Gone counts as stopped;
    // otherwise the entry found now is ended, not the one seen before the wait.
    AgentPtr again = table_.Find(target);
    if (!again) co_return StopAck(StopLine(target, true));
    co_return StopAck(StopLine(target, co_await run_end_.StopAgentCoreAsync(again)));
  }

  if (std::optional<LocalFrame> refusal = refuse_starting()) co_return *refusal;
  if (!launches.empty()) {
    bool stopped = co_await admission_.SettleCancelledLaunchesAsync(launches);
    if (stopped) {
      // A launch can put its agent into the table before the cancellation takes hold. That agent
      // has to be stopped too, and its result replaces that of the launch.
      if (AgentPtr late = table_.Find(target)) stopped = co_await run_end_.StopAgentCoreAsync(late);
    }
    co_return StopAck(StopLine(target, stopped));
  }
  co_return co_await StopLedgerAgentAsync(force, std::move(target), is_v2);
}

asio::awaitable<LocalFrame> LocalAgentStops::StopAllReplyAsync(bool force) {
  // All agents: those that may be stopped, in parallel; then the skipped
  // protected ones; then flow participants not back yet; then attached
  // sessions.
  // The flow participants still being resumed are taken with the table:
  // one that an ended attempt lets through afterwards is not withdrawn
  // (nor one that comes back meanwhile missed).
  std::vector<AgentPtr> snapshot = table_.Agents();
  std::vector<std::string> pending;
  for (const std::string& id : ledger_agents_.PendingParticipantIds()) {
    // An id already in the table is covered by the snapshot and would otherwise be answered twice.
    if (!table_.Find(id)) pending.push_back(id);
  }
  std::vector<asio::awaitable<std::string>> stops;
  std::vector<std::string> skipped;
  for (const AgentPtr& agent : snapshot) {
    if (force || agent->kind == LaunchKind::kDefault) {
      stops.push_back(StopOneLine(agent));
    } else {
      skipped.push_back(agent->id + "\tskipped");
    }
  }
  // Participants not back are withdrawn only with force, beside the stops.
  const size_t stopping = stops.size();
  for (const std::string& id : pending) {
    if (force) {
      stops.push_back(WithdrawOneLine(id));
    } else {
      skipped.push_back(id + "\tskipped");
    }
  }
  std::vector<std::string> answers = co_await AwaitAll(std::move(stops));
  // The first `stopping` answers belong to table agents, the rest to withdrawn participants. With
  // force, two agents and one pending participant, `stopping` is 2 and the third answer is the
  // withdrawal. Without force there are no withdrawals and the pending ids stand among the skipped
  // lines.
  std::vector<std::string> lines(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(stopping));
  lines.insert(lines.end(), skipped.begin(), skipped.end());
  lines.insert(lines.end(), answers.begin() + static_cast<std::ptrdiff_t>(stopping), answers.end());
  IAttachedSessions& attached = attached_;
  for (const std::string& id : attached.Ids()) {
    // A stop of everything leaves attached sessions alone without force, whereas a stop that names
    // one ends it either way.
    if (!force) {
      lines.push_back(id + "\tskipped");
    } else {
      // Comparing with true also turns an empty optional, a session no longer found, into
      // "failed".
      lines.push_back(StopLine(id, attached.Stop(id) == true));
    }
  }
  std::string text;
  for (const std::string& line : lines) {
    // Line breaks go only between lines; with nothing to report the text stays empty.
    if (!text.empty()) text += '\n';
    text += line;
  }
  co_return StopAck(std::move(text));
}

asio::awaitable<LocalFrame> LocalAgentStops::StopLedgerAgentAsync(bool force, std::string target, bool is_v2) {
  ILedgerOnlyAgents& ledger = ledger_agents_;
  if (!force) {
    // The refusal has to come before the discard below, since a refused participant must keep its
    // entry. Without a launch descriptor the reason names neither flow run nor role.
    if (std::optional<ResumeLedgerEntry> entry = ledger.ParticipantEntry(target)) {
      const std::optional<ResumeLaunchDescriptor>& launch = entry->launch;
      co_return StopProtectedRefusal(
          target, LaunchKind::kReviewFlow,
          local_agent::ProtectionReason(entry->participant->kind, launch ? launch->flow_run_id : std::nullopt,
                                        launch ? launch->flow_role : std::nullopt));
    }
  }
  DiscardedEntry discarded = co_await ledger.DiscardResumeEntryAsync(target);
  // Back from its resume this moment.
  if (discarded.live) co_return StopAck(StopLine(target, co_await run_end_.StopAgentCoreAsync(discarded.live)));
  // What the entry's agent left goes once nothing of it runs; a running
  // attempt's end removes it.
  auto release = [&]() -> asio::awaitable<void> {
    if (discarded.entry && !discarded.attempt_running) co_await ledger.RemoveDiscardedResourcesAsync(*discarded.entry);
  };
  PidRecordStop record = co_await StopByPidRecordAsync(target, force);
  switch (record.result) {
    case PidRecordStop::Result::kNoRecord:
      break;
    case PidRecordStop::Result::kStopped:
      co_await release();
      co_return StopAck(StopLine(target, true));
    // The process may still be running, so the resources of the discarded entry are not removed
    // here.
    case PidRecordStop::Result::kFailed:
      co_return StopAck(StopLine(target, false));
    case PidRecordStop::Result::kProtected:
      co_return StopProtectedRefusal(target, record.kind,
                                     local_agent::ProtectionReason(record.kind, record.flow_run_id, record.flow_role));
  }
  co_await release();
  // With no pid record the ledger alone decides: a discarded entry counts as stopped, and without
  // one the agent is unknown.
  if (discarded.entry) co_return StopAck(StopLine(target, true));
  co_return MissingReply(target, is_v2);
}

// Takes the id by value, so the coroutine owns it while the withdrawal is awaited.
asio::awaitable<std::string> LocalAgentStops::WithdrawOneLine(std::string agent_id) {
  const bool withdrawn = co_await ledger_agents_.WithdrawPendingAsync(agent_id);
  co_return StopLine(agent_id, withdrawn);
}

asio::awaitable<PidRecordStop> LocalAgentStops::StopByPidRecordAsync(std::string agent_id, bool force) {
  std::optional<AgentPidRecord> record = recovery_.Records().Find(agent_id);
  // The default result is kNoRecord, on which StopLedgerAgentAsync falls back to what the ledger
  // held.
  if (!record) co_return PidRecordStop{};
  // A record without a kind is protected like a review.
  const LaunchKind kind = record->kind == "Default"      ? LaunchKind::kDefault
                          : record->kind == "ReviewFlow" ? LaunchKind::kReviewFlow
                                                         : LaunchKind::kReview;
  // Kind texts are matched exactly, so an unfamiliar one also counts as a review and needs force.
  if (kind != LaunchKind::kDefault && !force) {
    co_return PidRecordStop{.result = PidRecordStop::Result::kProtected,
                            .kind = kind,
                            .flow_run_id = record->flow_run_id,
                            .flow_role = record->flow_role};
  }
  // A failed ledger write keeps the record: the stop then answers "failed".
  Result<bool> stopped = co_await recovery_.StopByPidRecordAsync(std::move(*record), shutdown_);
  // An error and a plain false both become kFailed; only a contained true is a stop.
  co_return PidRecordStop{.result =
                              stopped && *stopped ? PidRecordStop::Result::kStopped : PidRecordStop::Result::kFailed};
}

asio::awaitable<void> LocalAgentStops::HandleStopAsync(bool force, std::string target,
                                                       std::shared_ptr<ControlConnection> connection, CancelToken token,
                                                       bool is_v2) {
  (void)token;
  // Refusals and failed stops come back as ordinary frames, so the connection gets exactly one
  // write for them too.
  LocalFrame reply = co_await StopReplyAsync(force, std::move(target), is_v2);
  co_await connection->Write(reply);
}

}  // namespace drav
