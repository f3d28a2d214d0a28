/*
 * Sends the server an agent's status, resolved model, commands and pinned reviewer model through
 * the sink, logging a failed answer instead of passing it on. Status and reviewer reports are
 * started in the background by StartSend, whose event tells when the send ended; the resolved
 * model and the commands are coroutines the caller runs. A status other than a failure may first
 * have to pass the agent's reap gate. The remaining functions decide which model is reported, or
 * that none is.
 */
#include "daemon/orchestrator/reports/model_reports.h"

#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/harness/codex/codex_config_toml.h"
#include "daemon/runtimes/reviewer_model_resolvers.h"

namespace drav {

namespace {

constexpr LogMessage kLogResolvedModelReportFailed{988007825, LogLevel::kDebug, "ResolvedModelReportFailed",
                                                   "Failed to report resolved model for agent {AgentId} (continuing)"};
constexpr LogMessage kLogCommandsReportFailed{318218750, LogLevel::kDebug, "CommandsReportFailed",
                                              "Failed to report slash commands for agent {AgentId} (continuing)"};
// A warning, unlike the debug messages around it, since skipping this report costs the launch
// attempt.
constexpr LogMessage kLogExplicitModelUnreportable{
    1413479842, LogLevel::kWarning, "ExplicitReviewerModelUnreportable",
    "Could not build the explicit reviewer-model resolved report for agent {AgentId} (vendor {Vendor}, launch model "
    "{LaunchModel}) — no resolver or model no longer resolves; skipping the report (the server will fail the "
    "attempt closed)"};
// The status comes before the agent id here, so the call must pass its arguments in that order.
constexpr LogMessage kLogStatusSendFailed{2095166724, LogLevel::kDebug, "StatusSendFailed",
                                          "Failed to report status {Status} for agent {AgentId} (continuing)"};

// Starts `send` on the loop; the task is set when it ended.
ReportTask StartSend(const boost::asio::any_io_executor& executor, std::string name,
                     std::function<boost::asio::awaitable<void>()> send) {
  auto done = std::make_shared<Event>(executor);
  // The send and the event are passed as parameters, not captured: the coroutine frame owns
  // parameters, while captures would die with this temporary lambda at the end of the statement.
  // Owning `send` also keeps alive whatever its own lambda captured.
  Spawn(executor, name, [](std::function<boost::asio::awaitable<void>()> send, std::shared_ptr<Event> done)
                            -> boost::asio::awaitable<void> {
    try {
      co_await send();
    } catch (...) {
      // Set before rethrowing, or whoever waits for this task would wait on after a failed send.
      done->Set();
      throw;
    }
    done->Set();
  }(std::move(send), done));
  return done;
}

}  // namespace

bool TrySendAgentStatus(const boost::asio::any_io_executor& executor, Shared<IModelReportSink> sink,
                        const StatusSendAgent& agent, const std::string& status,
                        const std::optional<std::string>& session_id, ReportTask& sent, Logger logger) {
  if (agent.registration_refused) {
    // A null task counts as ended, so a caller can treat it like a finished send.
    sent = nullptr;
    return false;
  }
  // Captures this call's locals by reference, so it must not be run after the function returns.
  // The inner lambda copies what it needs because the send outlives the call.
  auto start = [&]() -> ReportTask {
    // An explicit session id wins over the agent's own: with none given and "s1" on the agent,
    // "s1" is sent.
    return StartSend(executor, "agent status report",
                     [sink, id = agent.id, status, session = session_id ? session_id : agent.session_id,
                      logger]() -> boost::asio::awaitable<void> {
                       Result<void> answer = co_await sink->AgentStatusChangedAsync(id, status, session);
                       if (!answer) logger.Log(kLogStatusSendFailed, status, id);
                     });
  };
  // A failure is always told at once, whatever a reap verdict says.
  if (status == "Failed" || !agent.reap_gate) {
    // The comparison is exact, so "failed" in lower case would go to the gate if the agent has
    // one.
    sent = start();
    return true;
  }
  // The gate gets both the starter and `sent`, and its answer becomes this function's.
  return agent.reap_gate->get().TryInitiateNonFailureStatusSend(start, sent);
}

bool IsDefaultModel(std::string_view model) { return EqualsIgnoreAsciiCase(model, "default"); }

std::optional<std::string> CodexResolvedModel(const std::optional<std::string>& fallback,
                                              const std::string& config_toml_path) {
  std::optional<std::string> model = CodexConfigToml::ReadTopLevelModel(config_toml_path);
  return model ? model : fallback;
}

std::optional<std::string> ResolvedModelOf(std::string_view vendor, const std::optional<std::string>& model,
                                           const std::string& codex_config_toml) {
  std::optional<std::string> resolved = model;
  // For a vendor with a configured default, "Default" and a config naming "m1" give "m1"; if the
  // config names nothing, "Default" itself is returned. A model such as "m2" skips the config file
  // altogether.
  const bool vendor_default = !model || model->empty() || IsDefaultModel(*model);
  if (vendor_default && HostedVendorTraits::OfIgnoringCase(vendor).configured_default_model) {
    resolved = CodexResolvedModel(model, codex_config_toml);
  }
  // Catches the empty fallback: a model of "" with no configured one would otherwise be reported
  // as an empty name.
  if (!resolved || resolved->empty()) return std::nullopt;
  return resolved;
}

// Parameters are taken by value so that the coroutine owns them across its suspension.
boost::asio::awaitable<void> SendResolvedModel(Shared<IModelReportSink> sink, std::string agent_id, std::string model,
                                               Logger logger) {
  // The id is copied, not moved, because the failure log still needs it.
  Result<void> answer = co_await sink->ReportAgentResolvedModelAsync(agent_id, std::move(model));
  if (!answer) logger.Log(kLogResolvedModelReportFailed, agent_id);
}

boost::asio::awaitable<void> ReportCommands(Shared<IModelReportSink> sink, std::string agent_id,
                                            std::vector<HostedAgentCommand> commands, std::optional<bool> server_silent,
                                            Logger logger) {
  if (server_silent.value_or(false)) co_return;
  Result<void> answer = co_await sink->ReportAgentCommandsAsync(agent_id, std::move(commands));
  if (!answer) logger.Log(kLogCommandsReportFailed, agent_id);
}

std::optional<ExplicitReviewerModelResolvedV1> BuildExplicitReviewerModelReport(
    std::string_view agent_id, std::string_view vendor, const ExplicitReviewerModelLaunch& launch,
    const std::shared_ptr<const IReviewerModelResolver>& resolver) {
  if (!resolver) return std::nullopt;
  // A missing launch model is resolved as an empty string, and a missing attempt id is likewise
  // passed as empty; neither ends the function early.
  const std::string launch_model = launch.launch_model.value_or("");
  return ExplicitReviewerModelReport(agent_id, launch.launch_attempt_id.value_or(""), vendor, launch_model,
                                     resolver->PolicyVersion(), resolver->Resolve(launch_model));
}

void ReportExplicitReviewerModel(const boost::asio::any_io_executor& executor, Shared<IModelReportSink> sink,
                                 const std::string& agent_id, const std::string& vendor,
                                 const ExplicitReviewerModelLaunch& launch,
                                 const std::shared_ptr<const IReviewerModelResolver>& resolver, Logger logger) {
  std::optional<ExplicitReviewerModelResolvedV1> report =
      BuildExplicitReviewerModelReport(agent_id, vendor, launch, resolver);
  if (!report) {
    logger.Log(kLogExplicitModelUnreportable, agent_id, vendor, launch.launch_model.value_or(""));
    return;
  }
  // The returned task is dropped, so nobody can wait for this send; the lambda's own copies keep
  // the sink and the report alive until it ends.
  StartSend(executor, "explicit reviewer model report",
            [sink, report = std::move(*report), agent_id, logger]() -> boost::asio::awaitable<void> {
              Result<void> answer = co_await sink->ReportExplicitReviewerModelResolvedAsync(report);
              // Shares its message with SendResolvedModel, so the log line alone does not tell
              // which of the two reports failed.
              if (!answer) logger.Log(kLogResolvedModelReportFailed, agent_id);
            });
}

}  // namespace drav
