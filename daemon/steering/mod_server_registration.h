#pragma once

// Registration of the attached agents with the server: whether the server
// steers at all (asked once per hub connection, one probe at a time), each
// attachment registered again after a reconnect or a restart, its running
// report, its unregistration when it ends, and the catch-up of a sweep that
// sends whatever of these is still owed. A refusal or a server that does not
// steer ends the attachments concerned. Per-agent work passes the registry's
// agent gate; every wait on the server is bounded. Loop-only; the references
// must outlive it, and the running reports outlive it through the shared
// state.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/keyed_async_gate.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/mod_attachment_state.h"
#include "daemon/steering/mod_report_queue.h"
#include "daemon/steering/mod_state_writer.h"

namespace drav {

class ModServerRegistration {
 public:
  static constexpr std::chrono::seconds kRegistrationWait{15};
  static constexpr std::chrono::seconds kRunningReportCap{2};

  static constexpr LogMessage kLogReRegistrationRefused{
      1315074899, LogLevel::kInformation, "LogReRegistrationRefused",
      "Attached agent {AgentId} refused by the server on reconnect: {Reason}"};
  static constexpr LogMessage kLogRegistrationFailed{46591017, LogLevel::kWarning, "LogRegistrationFailed",
                                                     "Attached agent {AgentId} could not be registered: {Why}"};
  static constexpr LogMessage kLogRunningReportFailed{
      1981076205, LogLevel::kWarning, "LogRunningReportFailed",
      "Attached agent {AgentId} could not be reported running: {Why}; a later sweep reports it again"};
  static constexpr LogMessage kLogUnregisterFailed{
      1205258810, LogLevel::kWarning, "LogUnregisterFailed",
      "Attached agent {AgentId} could not be unregistered: {Why}; a later sweep tries again"};
  static constexpr LogMessage kLogSteeringUnsupported{
      476571439, LogLevel::kWarning, "LogSteeringUnsupported",
      "The server takes no attached agents, so no terminal session is steered through it"};
  static constexpr LogMessage kLogReRegistrationSlow{
      1430657240, LogLevel::kWarning, "LogReRegistrationSlow",
      "{Count} attached agent(s) had not registered again within {Seconds}s; the registration goes on without them"};

  ModServerRegistration(boost::asio::any_io_executor executor, Shared<IAttachedAgentHub> hub, const Clock& clock,
                        std::shared_ptr<ModAttachmentState> state, KeyedAsyncGate& agent_gate, TaskScope& tasks,
                        ModReportQueue& queue, ModStateWriter& writer, Logger logger);

  // The server's answer for the current connection: none without one or
  // without an answer.
  boost::asio::awaitable<std::optional<bool>> SteersAsync();
  // A lost connection's answer is not kept.
  void ForgetSteering() { steers_.reset(); }
  // Every attachment again, bounded by kRegistrationWait.
  boost::asio::awaitable<Result<void>> ReRegisterAsync();
  boost::asio::awaitable<void> ReportRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait);
  boost::asio::awaitable<void> UnregisterAsync(std::string agent_id);
  boost::asio::awaitable<void> SendPendingUnregistrationAsync(std::string agent_id);
  // What a sweep sends: registrations, running reports and unregistrations
  // still owed.
  boost::asio::awaitable<void> CatchUpAsync();

 private:
  boost::asio::awaitable<void> ProbeAsync(std::string connection_id, Completion<std::optional<bool>> probe);
  boost::asio::awaitable<void> RegisterAllAsync(std::vector<std::string> agent_ids);
  boost::asio::awaitable<void> RegisterAsync(std::string agent_id);
  boost::asio::awaitable<void> SendRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait,
                                                std::shared_ptr<int> token);
  boost::asio::awaitable<void> ReportPendingAsync(std::vector<std::string> agent_ids);
  boost::asio::awaitable<void> SendPendingUnregistrationsAsync();

  const boost::asio::any_io_executor executor_;
  const Shared<IAttachedAgentHub> hub_;
  const Clock& clock_;
  const std::shared_ptr<ModAttachmentState> state_;
  KeyedAsyncGate& agent_gate_;
  TaskScope& tasks_;
  ModReportQueue& queue_;
  ModStateWriter& writer_;
  Logger logger_;

  // The steering answer of one hub connection, and the probe in flight.
  std::optional<std::pair<std::string, bool>> steers_;
  std::optional<std::pair<std::string, Completion<std::optional<bool>>>> probe_;
};

}  // namespace drav
