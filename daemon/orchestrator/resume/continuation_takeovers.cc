/*
 * Hands an earlier session over to the one that continues it, in the background, and logs how it
 * went. The earlier id waits on the agent until the agent has a session id and a transcript, so
 * the start may be asked for repeatedly; the request that finds both ready consumes the id and
 * spawns the takeover.
 */
#include "daemon/orchestrator/resume/continuation_takeovers.h"

#include <utility>
#include <variant>

#include "core/async/spawn.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"

namespace drav {

namespace asio = boost::asio;

ContinuationTakeovers::ContinuationTakeovers(asio::any_io_executor executor, ITakeoverServer& server,
                                             const Clock& clock, CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      server_(server),
      clock_(clock),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

// An empty `earlier` keeps an id stored by a previous call, while a given one replaces it.
// Returning early loses nothing, because the id stays on the agent for the next call.
void ContinuationTakeovers::Start(const std::shared_ptr<AgentInstance>& agent, std::optional<std::string> earlier) {
  if (!agent) return;
  if (earlier) agent->continued_from_session_id = std::move(earlier);
  if (!agent->continued_from_session_id || !agent->session_id) return;
  // Recorded: the runtime delivers its transcript itself, or the vendor's
  // file was found.
  const bool recorded =
      agent->transcript_source.has_value() || agent->transcript_path;
  if (!recorded) return;
  std::string previous = std::move(*agent->continued_from_session_id);
  // A moved-from optional still holds a value, so without this reset a later call would pass the
  // checks and spawn a second takeover with a meaningless id.
  agent->continued_from_session_id.reset();
  Spawn(executor_, "ContinuationTakeover", TakeOverAsync(agent->id, std::move(previous), *agent->session_id, shutdown_));
}

// Takes its strings by value because it runs detached, after the caller's arguments are gone.
asio::awaitable<void> ContinuationTakeovers::TakeOverAsync(std::string agent_id, std::string earlier,
                                                           std::string current, CancelToken cancel) {
  try {
    const HttpClient client = server_.Client();
    ProvenExitedLiveness liveness;
    SessionTakeover engine(liveness, clock_);
    Result<TakeoverResult> result =
        co_await engine.RunAsync(client, server_.BaseUrl(), earlier, current, TakeoverMode::kOrdinary, false, cancel);
    // Checked before the result, so that a takeover cut short by shutdown is not logged as a
    // failure.
    if (cancel.IsCancelled()) co_return;
    if (!result) {
      logger_.Log(kLogContinueTakeoverFailed, agent_id, earlier);
      co_return;
    }
    // Filled in the template's order: the current session before the earlier.
    logger_.Log(kLogContinueTakeover, agent_id, current, earlier, OutcomeText(*result));
  } catch (const std::exception&) {
    if (!cancel.IsCancelled()) logger_.Log(kLogContinueTakeoverFailed, agent_id, earlier);
  }
}

// Has no catch-all, so a new alternative in the variant fails to compile until it gets a text. An
// interruption with code "x" reads "failed: interrupted (x)".
std::string ContinuationTakeovers::OutcomeText(const TakeoverResult& result) {
  struct Text {
    std::string operator()(const TakeoverCompleted& completed) const {
      return completed.unsuccessful ? "partial" : "completed";
    }
    std::string operator()(const TakeoverRefused& refused) const { return "refused: " + refused.reason; }
    std::string operator()(const TakeoverFailed& failed) const { return "failed: " + failed.reason; }
    std::string operator()(const TakeoverInterrupted& interrupted) const {
      return "failed: interrupted (" + interrupted.code + ")";
    }
    std::string operator()(const TakeoverUnauthorized&) const { return "unauthorized"; }
  };
  return std::visit(Text{}, result);
}

}  // namespace drav
