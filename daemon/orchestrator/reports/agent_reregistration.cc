/*
 * Takes the live agents of the table one at a time through a fixed sequence on the new link:
 * registration, status, terminal size and slash commands, then an open dialog. The server's answer
 * decides how far an agent gets: a refusal for this connection leaves it running, a final refusal
 * ends its work, and an acceptance leads on to the updates. Errors return to the outer loop as
 * results or exceptions and are logged there, and the attached sessions come last. The steps
 * suspend, so they read the agent's fields when they need them instead of copying them at the
 * start.
 */
#include <exception>
#include <utility>

#include "daemon/orchestrator/reports/agent_reregistration.h"

#include "daemon/orchestrator/cloud_terminal_mirrors.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/screen_notes.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

#include "core/base/type_name.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kReRegLogReRegisterFailed{12247, LogLevel::kWarning, "LogReRegisterFailed",
                                          "Failed to re-register agent {AgentId}\n{Error}"};
constexpr LogMessage kReRegLogReRegistrationRefusedForConnection{
    12248, LogLevel::kWarning, "LogReRegistrationRefusedForConnection",
    "Server refused the re-registration of agent {AgentId} for this connection ({Reason}); it stays reported"};
constexpr LogMessage kReRegLogRegistrationRefused{12249, LogLevel::kWarning, "LogRegistrationRefused",
                                             "Server refused the registration of agent {AgentId} ({Reason})"};
constexpr LogMessage kReRegLogCloudSinkStopFailed{1428786372, LogLevel::kWarning, "LogCloudSinkStopFailed",
                                             "Stopping the terminal mirror for agent {AgentId} failed\n{Error}"};
constexpr LogMessage kReRegLogTerminalDimsSendFailed{736390460, LogLevel::kWarning, "LogTerminalDimsSendFailed",
                                                "Failed to send terminal dimensions for agent {AgentId}\n{Error}"};
constexpr LogMessage kReRegLogAttachmentsReRegisterFailed{12252, LogLevel::kWarning, "LogAttachmentsReRegisterFailed",
                                                     "Re-registering the launch attachments failed\n{Error}"};

}  // namespace

AgentReRegistration::AgentReRegistration(asio::any_io_executor executor, const Clock& clock, const AgentTable& table,
                                         IAttachedSessions& attached_sessions, AgentRunEnd& run_end,
                                         CloudTerminalMirrors& mirrors, const OrchestratorLoopOptions& options,
                                         CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      table_(table),
      attached_sessions_(attached_sessions),
      run_end_(run_end),
      mirrors_(mirrors),
      options_(options),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

asio::awaitable<void> AgentReRegistration::ReRegisterAgentsAsync() {
  // ReRegisterAgentAsync dereferences the link without a test of its own and relies on this
  // return.
  if (!options_.link) co_return;
  for (const std::shared_ptr<AgentInstance>& agent : table_.Agents()) {
    if (!IsActiveStatus(agent->status) || agent->is_private || agent->registration_refused) continue;
    // Tested before registering, because an accepted registration goes on to send the agent's
    // current status, which such a verdict may rule out.
    if (AgentRunEnd::VerdictForbidsNonFailureStatus(*agent)) continue;
    try {
      // A failure can arrive as an error result or as an exception; both end in the same log
      // message, and the loop moves on to the next agent.
      Result<void> registered = co_await ReRegisterAgentAsync(agent);
      if (!registered) logger_.Log(kReRegLogReRegisterFailed, agent->id, registered.error().message);
    } catch (...) {
      logger_.Log(kReRegLogReRegisterFailed, agent->id, Describe(std::current_exception()));
    }
  }
  Result<void> attachments = co_await attached_sessions_.ReRegisterAsync();
  if (!attachments) logger_.Log(kReRegLogAttachmentsReRegisterFailed, attachments.error().message);
}

// The agent is taken by value: the coroutine's own reference keeps it alive across the waits, even
// if the table drops it meanwhile.
asio::awaitable<Result<void>> AgentReRegistration::ReRegisterAgentAsync(std::shared_ptr<AgentInstance> agent) {
  IOrchestratorLink& link = options_.link->get();
  // A local copy, so that the reference RegisterAsync holds while suspended points into this
  // frame.
  const CancelToken shutdown = shutdown_;

  // 1. Registration, with up to three attempts while the daemon runs.
  Result<AgentRegisteredResponse> answer = co_await RegisterAsync(link, *agent, shutdown);
  if (!answer) co_return answer.error();

  // 2. Refused for this connection: the agent stays as it is.
  if (answer->RefusesConnection()) {
    // Tested before `registered`, so that a refusal meant for the connection does not reach
    // EndRefusedAsync and cancel the agent's work. It counts as handled: the success result keeps
    // the loop from logging a second warning.
    logger_.Log(kReRegLogReRegistrationRefusedForConnection, agent->id, answer->refused_reason.value_or(""));
    co_return Result<void>();
  }
  if (answer->answered) agent->resume_answered.store(true, std::memory_order_seq_cst);

  // Looked up after the registration wait, so it is the mirror the agent has now; it may be null.
  std::shared_ptr<CloudTerminalSink> mirror = mirrors_.MirrorOf(agent->id);

  // 3. Refused: final. The agent's ACP work and its mirror end.
  if (!answer->registered) {
    co_await EndRefusedAsync(*agent, std::move(mirror), answer->refused_reason);
    co_return Result<void>();
  }

  // 4. Registered: an earlier connection's completion stays as it was.
  agent->registration.TrySet(true);
  if (mirror) mirror->RequestResync();

  // 5. Status, unless a stop is under way.
  std::optional<Completion<Done>> status_sent;
  {
    // The gate is held over both the stop check and the handing over of the status, so nothing
    // else that enters it can come between the two. The permit ends with this block, before the
    // wait for the send to finish, which is why `status_sent` is declared outside.
    std::optional<AsyncGate::Permit> permit = co_await agent->status_send_gate.EnterAsync();
    // Checked after the gate is entered, since a stop may begin while this waits for it. The
    // return also skips the terminal size, the commands and the dialog.
    if (agent->stop_requested) co_return Result<void>();
    status_sent = run_end_.TrySendAgentStatus(*agent, agent->status);
    if (!status_sent) co_return Result<void>();
  }
  (void)co_await status_sent->Wait();

  // 6. Terminal size and slash commands; failures are logged.
  Result<void> dims = co_await link.SendTerminalDimensionsAsync(agent->id, agent->current_cols, agent->current_rows);
  if (!dims) logger_.Log(kReRegLogTerminalDimsSendFailed, agent->id, dims.error().message);
  if (agent->commands && !agent->commands->empty()) {
    co_await link.ReportAgentCommandsAsync(ReportAgentCommandsArgs{.agent_id = agent->id, .commands = *agent->commands});
  }

  // 7. The open terminal dialog, until the report matches the screen: one
  // that changed meanwhile (or closed) is reported as it is now.
  co_return co_await ReportOpenDialogAsync(*agent);
}

asio::awaitable<Result<AgentRegisteredResponse>> AgentReRegistration::RegisterAsync(IOrchestratorLink& link,
                                                                                    AgentInstance& agent,
                                                                                    const CancelToken& shutdown) {
  // Three failed sends cost two pauses: attempts 1 and 2 are each followed by 250 ms, and attempt
  // 3 returns its error at once. A refusal is an answer, not a failed send, so it is returned
  // without a retry.
  for (int attempt = 1;; ++attempt) {
    // Built anew for each attempt, because the send consumes it and the agent may have changed
    // during the pause.
    AgentRegistered registration = BuildAgentRegistered(agent);
    Result<AgentRegisteredResponse> sent = co_await link.AgentRegisteredAsync(std::move(registration));
    if (sent) co_return *sent;
    // Shutdown is looked at only after a failed send, so the first attempt is made even when the
    // daemon is already stopping.
    if (attempt >= kReRegisterAttempts || shutdown.IsCancelled()) co_return sent.error();
    co_await clock_.Wait(kReRegisterPause, shutdown);
  }
}

asio::awaitable<void> AgentReRegistration::EndRefusedAsync(AgentInstance& agent,
                                                           std::shared_ptr<CloudTerminalSink> mirror,
                                                           const std::optional<std::string>& refused_reason) {
  // Recorded before the wait below, so that other work on the loop finds the refusal while the
  // mirror is still stopping.
  agent.RefuseRegistration(refused_reason);
  logger_.Log(kReRegLogRegistrationRefused, agent.id, refused_reason.value_or(""));
  if (agent.acp_cts) agent.acp_cts->Cancel();
  if (mirror) {
    // The `mirror` parameter holds a reference until the stop has ended. A failed stop is only
    // logged, as the refusal stands either way.
    Result<Done> stopped = co_await mirror->StopAsync(std::chrono::nanoseconds::zero()).Wait();
    if (!stopped) logger_.Log(kReRegLogCloudSinkStopFailed, agent.id, stopped.error().message);
  }
}

asio::awaitable<Result<void>> AgentReRegistration::ReportOpenDialogAsync(AgentInstance& agent) {
  AgentScreenNotes& notes = agent.screen_notes;
  if (!notes.terminal_dialog || !options_.dialog_reports) co_return Result<void>();
  // A copy, not a reference: it has to keep what was sent while the notes change during the wait.
  std::optional<TerminalDialogDto> reported = notes.terminal_dialog;
  for (;;) {
    Completion<Done> report = ReportTerminalDialogAsync(executor_, options_.dialog_reports, agent.id, notes, reported);
    Result<Done> sent = co_await report.Wait();
    if (!sent) co_return sent.error();
    // If dialog A is sent and the screen shows B by the time the send ends, the two differ and B
    // is sent next. If B closes during that send, the empty value is sent too, and the loop ends
    // once nothing changed during a send.
    if (notes.terminal_dialog == reported) break;
    reported = notes.terminal_dialog;
  }
  co_return Result<void>();
}

}  // namespace drav
