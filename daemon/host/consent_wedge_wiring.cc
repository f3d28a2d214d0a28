/*
 * Connects the detection of a launch stuck at a consent dialog to the agent's state and to the
 * server connection. Output chunks go to a detector kept per agent id; once a wedge is reported,
 * the failing step drops that detector and hands the agent, its output and the report sink to the
 * shared failure routine. Reports hold the connection weakly and are dropped when it is gone.
 */
#include "daemon/host/consent_wedge_wiring.h"

#include <utility>

#include "core/async/spawn.h"
#include "daemon/orchestrator/agent_instance.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The agent table's part of a wedged launch, on the agent itself.
class AgentWedgeSteps final : public IWedgedLaunchSteps {
 public:
  explicit AgentWedgeSteps(AgentInstance& agent) : agent_(agent) {}
  void MarkFailed(std::string_view end_reason) override {
    // Changes the agent's own fields only; telling the server is left to the reports.
    agent_.status = std::string(agent_status::kFailed);
    agent_.pending_end_reason = std::string(end_reason);
  }
  void CancelReading() override { agent_.read_cts.Cancel(); }

 private:
  // A plain reference, valid because the coroutine that creates this object also holds the agent's
  // shared pointer until it finishes.
  AgentInstance& agent_;
};

}  // namespace

void HubLaunchFailureReports::StartLaunchFailed(const std::string& agent_id, const std::string& reason) {
  // The strings are copied into the coroutine's parameters, since the caller's references may end
  // before the coroutine runs.
  Spawn(executor_, "wedged launch report",
        [](std::weak_ptr<ServerConnection> weak, std::string agent_id, std::string reason) -> asio::awaitable<void> {
          // Locked only once the coroutine runs, so a pending report does not keep the connection
          // alive; from here the lock holds it through the send.
          if (std::shared_ptr<ServerConnection> connection = weak.lock()) {
            (void)co_await connection->reports().LaunchFailedAsync(std::move(agent_id), std::move(reason));
          }
        }(connection_, agent_id, reason));
}

void HubLaunchFailureReports::StartStatusFailed(const std::string& agent_id) {
  Spawn(executor_, "wedged launch status",
        [](std::weak_ptr<ServerConnection> weak, std::string agent_id) -> asio::awaitable<void> {
          if (std::shared_ptr<ServerConnection> connection = weak.lock()) {
            (void)co_await connection->reports().AgentStatusChangedAsync(
                std::move(agent_id), std::string(agent_status::kFailed), std::nullopt);
          }
        }(connection_, agent_id));
}

// Unlike the two reports above, this enqueues directly in the caller, without spawning a
// coroutine.
void HubLaunchFailureReports::QueueRunStopped(const std::string& agent_id, AgentRunStopped event) {
  if (std::shared_ptr<ServerConnection> connection = connection_.lock()) {
    connection->reports().agent_run_events().Enqueue(agent_id, std::move(event));
  }
}

ClaudeConsentWedgeWatch::ClaudeConsentWedgeWatch(ILaunchFailureReports& reports, const FailedLaunchLog* log,
                                                 std::optional<std::string> daemon_instance_id, Logger logger)
    : reports_(reports), log_(log), daemon_instance_id_(std::move(daemon_instance_id)), logger_(std::move(logger)) {}

std::optional<std::string> ClaudeConsentWedgeWatch::Detect(AgentInstance& agent, const TerminalChunk& chunk) {
  // Returning before the map access keeps a null chunk from creating a detector.
  if (!chunk) return std::nullopt;
  // The first chunk for an id creates its detector, and later chunks reach the same one, so it can
  // keep state between them.
  return detectors_[agent.id].Observe(*chunk);
}

asio::awaitable<void> ClaudeConsentWedgeWatch::FailWedgedLaunchAsync(std::shared_ptr<AgentInstance> agent,
                                                                     TerminalChunk chunk, std::string wedge) {
  // Erased before the first suspension, so the entry is gone while the failure is still being
  // reported.
  detectors_.erase(agent->id);
  AgentWedgeSteps steps(*agent);
  // The qualifier is needed because the member of the same name hides the free function. A null
  // chunk is passed on as an empty string.
  co_await drav::FailWedgedLaunchAsync(WedgedLaunchAgent{.id = agent->id,
                                                         .server_silent = agent->IsServerSilent(),
                                                         .output = agent->output_buffer,
                                                         .runtime = agent->runtime,
                                                         .steps = steps},
                                       std::move(wedge), chunk ? *chunk : std::string(), log_, &reports_,
                                       daemon_instance_id_, logger_);
}

}  // namespace drav
