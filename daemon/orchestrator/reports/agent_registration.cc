#include "daemon/orchestrator/reports/agent_registration.h"

#include "core/async/spawn.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

AgentRegistration::AgentRegistration(asio::any_io_executor executor, AgentRegistrationOptions options, Logger logger)
    : executor_(std::move(executor)), options_(std::move(options)), logger_(std::move(logger)) {}

AgentRegistered BuildAgentRegistered(AgentInstance& agent) {
  AgentRegistered registration;
  registration.agent_id = agent.id;
  registration.prompt = agent.prompt;
  registration.model = agent.model;
  registration.effort = agent.effort;
  registration.repo_path = agent.repo_path;
  registration.sandbox_policy = agent.sandbox_policy;
  registration.approval_policy = agent.approval_policy;
  registration.permission_preset = agent.permission_preset;
  registration.runtime_transport = agent.RuntimeTransport();
  registration.vendor = agent.vendor;
  if (agent.start_title) {
    registration.title = agent.start_title->text;
    registration.title_derived = agent.start_title->derived;
  }
  registration.continues_agent_id = agent.continues_agent_id;
  registration.resumed_session_id = agent.AnnouncedResumedSessionId();
  registration.resume_first_announce =
      registration.resumed_session_id.has_value() && !agent.resume_answered.load(std::memory_order_seq_cst);
  return registration;
}

asio::awaitable<Result<AgentRegisteredResponse>> AgentRegistration::RegisterAgentAsync(
    std::shared_ptr<AgentInstance> agent) {
  if (agent->is_private) co_return AgentRegisteredResponse::Accepted();
  // The daemon's shutdown waits for the launch that registers: an answer
  // the server holds back must not hold the shutdown with it. The server
  // connection closes only after the agents are stopped.
  if (options_.stopping.IsCancelled()) co_return Error::Cancelled();
  Result<AgentRegisteredResponse> answer = Error::Cancelled();
  asio::awaitable<void> call = [](IAgentRegistrationHub* hub, AgentRegistered registration,
                                  Result<AgentRegisteredResponse>* answer) -> asio::awaitable<void> {
    *answer = co_await hub->AgentRegisteredAsync(std::move(registration));
  }(&options_.hub, BuildAgentRegistered(*agent), &answer);
  co_await RunCancellable(std::move(call), options_.stopping);
  if (!answer) co_return answer;
  if (answer->RefusesConnection()) {
    logger_.Log(kLogRefusedForConnection, agent->id, answer->refused_reason.value_or(""));
    // A later registration on a new connection starts the run.
    Spawn(executor_, "registered run " + agent->id,
          OnceRegisteredAsync(agent,
                              [this, agent]() -> asio::awaitable<void> { co_await StartRegisteredRunAsync(agent); }));
    co_return answer;
  }
  if (answer->answered) agent->resume_answered.store(true, std::memory_order_seq_cst);
  if (answer->registered) {
    // A re-registration may have completed it first; the outcome is the same.
    agent->registration.TrySet(true);
    co_await StartRegisteredRunAsync(agent);
  } else {
    agent->RefuseRegistration(answer->refused_reason);
    logger_.Log(kLogRefused, agent->id, answer->refused_reason.value_or(""));
  }
  co_return answer;
}

asio::awaitable<void> AgentRegistration::StartRegisteredRunAsync(std::shared_ptr<AgentInstance> agent) {
  if (agent->registration_refused || agent->exited_cts.IsCancelled()) co_return;
  {
    CancelSource linked = CancelSource::LinkedTo(options_.stopping);
    CancelRegistration on_exit = agent->exited_cts.Token().OnCancel([linked] { linked.Cancel(); });
    Result<void> sent = co_await options_.hub.SendTerminalDimensionsAsync(agent->id, agent->current_cols,
                                                                          agent->current_rows, linked.Token());
    if (!sent && !(sent.error().IsCancelled() && agent->exited_cts.IsCancelled())) {
      if (sent.error().IsCancelled() && options_.stopping.IsCancelled()) {
        logger_.Log(kLogDimsSendCancelled, agent->id);
      } else {
        logger_.Log(kLogDimsSendFailed, agent->id);
      }
    }
  }
  {
    std::optional<AsyncGate::Permit> permit = co_await agent->status_send_gate.EnterAsync();
    if (!agent->stop_requested && !agent->registration_refused && !agent->exited_cts.IsCancelled()) {
      AgentRunStarted started{
          .prompt = agent->prompt,
          .model = agent->model,
          .effort = agent->effort,
          .repo_path = agent->repo_path,
          .worktree_path = agent->worktree ? std::optional<std::string>(agent->worktree->path) : std::nullopt,
          .vendor = agent->vendor};
      options_.run_starts.EnqueueRunStarted(agent->id, std::move(started));
    }
  }
  if (!agent->scratch_workspace) {
    // In the background: the run does not wait for the repository list.
    Spawn(executor_, "remember repo path " + agent->id,
          [](IRunRepositories& repositories, Logger logger, std::string id,
             std::string path) -> asio::awaitable<void> {
            Result<void> remembered = co_await repositories.RememberAsync(std::move(path));
            if (!remembered) logger.Log(kLogRepoPathPersistFailed, id);
          }(options_.repositories, logger_, agent->id, agent->repo_path));
  }
}

asio::awaitable<void> AgentRegistration::OnceRegisteredAsync(std::shared_ptr<AgentInstance> agent,
                                                             Continuation on_registered, Continuation on_refused) {
  const CancelToken exited = agent->exited_cts.Token();
  Result<bool> registered = co_await agent->registration.Wait(exited);
  if (!registered) co_return;  // the agent ended first
  try {
    if (*registered && !agent->registration_refused) {
      if (on_registered) co_await on_registered();
    } else if (on_refused) {
      co_await on_refused();
    }
  } catch (const std::exception& failure) {
    logger_.Log(kLogRegisteredWorkFailed, agent->id, std::string(failure.what()));
  }
}

asio::awaitable<std::optional<std::string>> AgentRegistration::ResumeRefusalAsync(std::shared_ptr<AgentInstance> agent,
                                                                                  AgentRegisteredResponse answer) {
  if (answer.registered) co_return std::nullopt;
  if (!answer.RefusesConnection()) co_return answer.refused_reason.value_or(std::string());
  TimeLimit limit = co_await TimeLimit::Start(options_.clock, options_.resume_readiness, agent->exited_cts.Token());
  Result<bool> registered = co_await agent->registration.Wait(limit.Token());
  if (!registered) agent->RefuseRegistration(answer.refused_reason);
  if (agent->registration.IsDone() && agent->registration.Peek()->value() && !agent->registration_refused) {
    co_return std::nullopt;
  }
  co_return agent->registration_refusal.value_or(std::string());
}

}  // namespace drav
