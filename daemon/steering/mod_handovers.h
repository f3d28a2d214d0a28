#pragma once

// The server's inputs for attached agents on their way to the plug-in: an
// input is held for the agent's next idle poll, handed over once the server
// confirms it (or dropped or held back as the server says), and what became
// of it comes back from the plug-in as a report (linked to a transcript row,
// rejected, unconfirmed) that the report queue delivers. Hand-overs the
// plug-in never took, and those lost with their mod, are reported dropped.
// Every hand-over and report is saved through the state writer before it is
// answered. Loop-only; the references must outlive it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/mod_attachment_state.h"
#include "daemon/steering/mod_report_queue.h"
#include "daemon/steering/mod_state_writer.h"

namespace drav {

class ModHandovers {
 public:
  static constexpr std::chrono::seconds kNextBudget{8};
  static constexpr size_t kMaxCarriedFrom = 17;

  static constexpr LogMessage kLogUnnamedInput{
      1960413553, LogLevel::kWarning, "LogUnnamedInput",
      "Input for attached agent {AgentId} carried no dispatch id, so it can be neither held nor refused"};
  static constexpr LogMessage kLogUnheldDispatchRejected{
      1645078993, LogLevel::kInformation, "LogUnheldDispatchRejected",
      "Dispatch {DispatchId} handed over to attached agent {AgentId} never reached its mod; reported dropped"};
  static constexpr LogMessage kLogLostDispatchRejected{
      1273942839, LogLevel::kInformation, "LogLostDispatchRejected",
      "Dispatch {DispatchId} of attached agent {AgentId} reported dropped: its mod has no record of it"};

  ModHandovers(boost::asio::any_io_executor executor, IAttachedAgentHub& hub, const Clock& clock,
               ModAttachmentState& state, ModReportQueue& queue, TaskScope& tasks, ModStateWriter& writer,
               Logger logger);

  // False when the agent is not attached.
  bool TakeInput(const SendInputCommand& input);
  boost::asio::awaitable<std::optional<SteeringNextReply>> NextAsync(std::string agent_id, std::string process_key,
                                                                     bool idle, std::optional<std::string> outstanding);
  boost::asio::awaitable<bool> Link(std::string agent_id, std::optional<std::string> process_key,
                                    json::Guid dispatch_id, std::string session_id, json::Guid row_uuid);
  boost::asio::awaitable<bool> Undelivered(std::string agent_id, std::optional<std::string> process_key,
                                           json::Guid dispatch_id, bool rejected, std::string reason);
  // The plug-in's hand-overs of a process whose attachment lapsed are
  // reported unconfirmed.
  void QueueUnconfirmed(const std::string& process_key);

 private:
  SteeringNextReply TakeHandedOver(const std::string& agent_id, const std::string& process_key,
                                   const ModAttachmentState::Runtime& runtime,
                                   const ModAttachedAgentRuntime::HeldInput& held);
  void RejectUnheld(const std::string& process_key);
  boost::asio::awaitable<void> RejectLostAsync(ModAttachmentState::Runtime runtime, json::Guid dispatch_id,
                                               Clock::SteadyTime deadline);
  boost::asio::awaitable<bool> ReportAsync(const std::string& agent_id, const std::optional<std::string>& process_key,
                                           ModInputReport report);

  const boost::asio::any_io_executor executor_;
  IAttachedAgentHub& hub_;
  const Clock& clock_;
  ModAttachmentState& state_;
  ModReportQueue& queue_;
  TaskScope& tasks_;
  ModStateWriter& writer_;
  Logger logger_;
};

}  // namespace drav
