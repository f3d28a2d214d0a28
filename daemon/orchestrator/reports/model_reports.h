#pragma once

// What the server hears about a running agent beside its registration: its
// status changes, the model it really runs, its slash commands, and how a
// pinned reviewer model was resolved. Best effort: a failed report is
// logged and never reaches the agent. Nothing is sent about server-silent
// agents (private, or refused at registration).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/event.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/agent_lifecycle_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "core/process/reap_verdict_gate.h"
#include "core/wire/reviewer_model_records.h"

namespace drav {

class AgentInstance;
class IHostedAgentRuntimeFactory;
class IReviewerModelResolver;

// The hub's report calls (the server connection implements them).
class IModelReportSink {
 public:
  virtual ~IModelReportSink() = default;
  virtual boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                                       std::optional<std::string> session_id) = 0;
  virtual boost::asio::awaitable<Result<void>> ReportAgentResolvedModelAsync(std::string agent_id,
                                                                             std::string model) = 0;
  virtual boost::asio::awaitable<Result<void>> ReportAgentCommandsAsync(std::string agent_id,
                                                                        std::vector<HostedAgentCommand> commands) = 0;
  virtual boost::asio::awaitable<Result<void>> ReportExplicitReviewerModelResolvedAsync(
      ExplicitReviewerModelResolvedV1 report) = 0;
};

// Where an agent's slash commands go once its runtime announced them or the
// command probe learned them: kept on the agent (for the status, the local
// AgentCommands request and re-registration) and reported to the server
// unless the agent is server-silent. Never waits, never fails.
class IAgentCommandReports {
 public:
  virtual ~IAgentCommandReports() = default;
  virtual void ReportCommands(const std::string& agent_id, std::vector<HostedAgentCommand> commands) = 0;
};

// The model report a launch owes the server once its agent is wired (the
// pipeline asks for an agent that is not server-silent): a pinned reviewer
// model's resolution once the agent is registered, else Codex's resolved
// model. Never waits, never fails.
class ILaunchModelReports {
 public:
  virtual ~ILaunchModelReports() = default;
  virtual void ReportLaunchModel(const std::shared_ptr<AgentInstance>& agent, const LaunchAgentCommand& command,
                                 const IHostedAgentRuntimeFactory& factory) = 0;
};

// A started send: set when it ended. A null task has ended.
using ReportTask = ReapVerdictGate::Task;

struct StatusSendAgent {
  std::string id;
  bool registration_refused = false;
  std::optional<std::string> session_id;
  // The reap-verdict gate of an ACP, Pi or Muse runtime; none for a runtime
  // whose reap leaves no verdict to wait for, whose status goes out at once.
  std::optional<std::reference_wrapper<ReapVerdictGate>> reap_gate;
};

// Starts the status send unless the server must not hear it; `sent` is the
// send's task (an ended one when nothing was sent).
bool TrySendAgentStatus(const boost::asio::any_io_executor& executor, Shared<IModelReportSink> sink,
                        const StatusSendAgent& agent, const std::string& status,
                        const std::optional<std::string>& session_id, ReportTask& sent, Logger logger);

// "default" in any case: the vendor's default, never shown as a model.
bool IsDefaultModel(std::string_view model);

// The top-level model of Codex's config.toml, or `fallback` when blank,
// absent or unreadable.
std::optional<std::string> CodexResolvedModel(const std::optional<std::string>& fallback,
                                              const std::string& config_toml_path);

// The model a launch with `model` reports as resolved: for Codex, when
// `model` is none, empty or the vendor's default, the top-level model of its
// config.toml at `codex_config_toml` (else `model`); none when nothing
// non-empty is known. A default model is reported but never shown on the
// agent.
std::optional<std::string> ResolvedModelOf(std::string_view vendor, const std::optional<std::string>& model,
                                           const std::string& codex_config_toml);

// Sends the resolved model; a failure is logged.
boost::asio::awaitable<void> SendResolvedModel(Shared<IModelReportSink> sink, std::string agent_id, std::string model,
                                               Logger logger);

// Sends the commands unless the agent is server-silent (`server_silent`:
// none when the agent left the table, which is still reported: the server
// may show it).
boost::asio::awaitable<void> ReportCommands(Shared<IModelReportSink> sink, std::string agent_id,
                                            std::vector<HostedAgentCommand> commands, std::optional<bool> server_silent,
                                            Logger logger);

// The report of a launch with a pinned reviewer model: none without a
// resolver, or when the resolver no longer accepts the launch model with an
// equivalence key.
std::optional<ExplicitReviewerModelResolvedV1> BuildExplicitReviewerModelReport(
    std::string_view agent_id, std::string_view vendor, const ExplicitReviewerModelLaunch& launch,
    const std::shared_ptr<const IReviewerModelResolver>& resolver);

// Sends the report, not awaited; without one only logs that it could not be
// built (the server then fails the attempt closed).
void ReportExplicitReviewerModel(const boost::asio::any_io_executor& executor, Shared<IModelReportSink> sink,
                                 const std::string& agent_id, const std::string& vendor,
                                 const ExplicitReviewerModelLaunch& launch,
                                 // Optional: none builds no report.
                                 const std::shared_ptr<const IReviewerModelResolver>& resolver, Logger logger);

}  // namespace drav
