/*
 * Stops the active agents in parallel, then reports their ends while the recorder stops, and last
 * cleans up what is left in the table. EndAgentsAsync keeps that order; StopAgentsAsync picks one
 * treatment per agent and waits for them together. Whether agents are ended or kept for resume
 * comes from a shared atomic flag, read once per stop so that agents of one shutdown are not
 * treated by different answers.
 */
#include "daemon/orchestrator/stop/agent_shutdown.h"

#include <exception>
#include <string>
#include <utility>

#include "core/async/async_gate.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/orchestrator/stop/shutdown_resume.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

AgentShutdown::AgentShutdown(asio::any_io_executor executor, const Clock& clock, AgentTable& table,
                             AgentRunEnd& run_end, IResumeLedger& resume_ledger,
                             std::shared_ptr<std::atomic<bool>> end_agents, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      table_(table),
      run_end_(run_end),
      resume_ledger_(resume_ledger),
      end_agents_(std::move(end_agents)),
      logger_(std::move(logger)) {}

// A null flag reads as false, so the agents are kept.
bool AgentShutdown::EndsAgents() const { return end_agents_ && end_agents_->load(); }

asio::awaitable<void> AgentShutdown::EndAgentsAsync() {
  std::vector<std::shared_ptr<AgentInstance>> active;
  for (const auto& [id, agent] : table_.All()) {
    if (IsActiveStatus(agent->status)) active.push_back(agent);
  }
  co_await StopAgentsAsync(std::move(active));
  // Started before the report is awaited, so that the two overlap. The run end is a parameter, not
  // a capture: the closure dies with this statement, while parameters live in the coroutine's
  // frame.
  auto recording = SharedResult<bool>::Start(executor_, [](AgentRunEnd& run_end) -> asio::awaitable<bool> {
    co_await run_end.StopRecordingAsync();
    co_return true;
  }(run_end_));
  // A handler cannot co_await, so the failure is held until the recorder's stop has been awaited.
  std::exception_ptr report_failure;
  try {
    co_await run_end_.ReportAgentsEndedForShutdownAsync();
  } catch (...) {
    report_failure = std::current_exception();
  }
  co_await recording->Await();
  if (report_failure) std::rethrow_exception(report_failure);
  // The ids are copied first, so that no iteration over the table spans a suspension in which the
  // table may change.
  std::vector<std::string> ids;
  for (const auto& [id, agent] : table_.All()) ids.push_back(id);
  for (const auto& id : ids) {
    try {
      co_await run_end_.CleanupAgentAsync(id);
    } catch (...) {
      logger_.Log(olog::kLogCleanupStepFailed, "final cleanup", id);
    }
  }
}

asio::awaitable<void> AgentShutdown::StopAgentsAsync(std::vector<std::shared_ptr<AgentInstance>> agents) {
  const bool ends_agents = EndsAgents();
  if (ends_agents) {
    // Nothing stays kept for resume: the agents' ends delete their entries,
    // and entries of agents not running here go now.
    std::vector<std::string> live;
    // Runs over the whole table, not just `agents`, so agents that are no longer active lose their
    // flags and are named to the ledger too.
    for (const auto& [id, agent] : table_.All()) {
      agent->resume_pending = false;
      agent->kept_interrupted = false;
      live.push_back(id);
    }
    co_await resume_ledger_.WithdrawForEndedAgentsAsync(std::move(live));
  }
  TimeLimit budget = co_await TimeLimit::Start(clock_, AgentRunEnd::kShutdownReportBudget, {});
  std::vector<std::shared_ptr<SharedResult<bool>>> treatments;
  enum class Treatment { kTerminate, kPark, kPrepare };
  for (auto& agent : agents) {
    // Captures nothing, because the closure is gone after its loop turn while its coroutine may
    // still run; the shared pointer in the frame keeps the agent alive.
    auto treat = [](AgentShutdown* self, std::shared_ptr<AgentInstance> agent, Treatment how,
                    CancelToken budget) -> asio::awaitable<bool> {
      if (how == Treatment::kPark) {
        co_await self->run_end_.ParkForShutdownAsync(agent, budget);
      } else if (how == Treatment::kPrepare) {
        co_await PrepareForShutdownResumeAsync(self->resume_ledger_, self->run_end_, agent);
      } else {
        co_await self->run_end_.TerminateForShutdownAsync(agent);
      }
      co_return true;
    };
    // The reviewer test comes first: with agents kept, a resumable reviewer of kind kDefault is
    // parked, not prepared. When agents are ended, both tests fail and the same two agents are
    // terminated.
    Treatment how = Treatment::kTerminate;
    if (!ends_agents && ReviewerReaping::IsResumableReviewer(*agent)) {
      how = Treatment::kPark;
    } else if (!ends_agents && (agent->kind == LaunchKind::kDefault || agent->resumable_participant)) {
      how = Treatment::kPrepare;
    }
    treatments.push_back(SharedResult<bool>::Start(executor_, treat(this, agent, how, budget.Token())));
  }
  // The treatments were started above, so awaiting them in list order does not run them one by
  // one.
  for (auto& treatment : treatments) co_await treatment->Await();
}

}  // namespace drav
