#pragma once

// The ordered, bounded queue of reports about the inputs of attached
// terminal sessions, and the flush that sends them to the server one at a
// time. Its content is written with the steering state file, so a restart
// loses nothing. Loop-only.

#include <cstddef>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/logging/log.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/claude/mod_attachment_records.h"

namespace drav {

// What the queue asks of the attachments that own it.
class IModReportOwner {
 public:
  virtual ~IModReportOwner() = default;
  // Whether the dispatch is still recorded as handed over to a plug-in.
  virtual bool HandedOver(const json::Guid& dispatch_id) const = 0;
  // The dispatch is settled: its hand-over record may go.
  virtual void ForgetHandover(const json::Guid& dispatch_id) = 0;
  // Writes the state file (the queue's snapshot with it), not waiting.
  virtual void Save() = 0;
};

class ModReportQueue {
 public:
  static constexpr LogMessage kLogDropped{1182992487, LogLevel::kWarning, "LogDropped",
                                          "The steering report queue is full; dropped the {Kind} report of dispatch "
                                          "{DispatchId}"};
  static constexpr LogMessage kLogNotRecorded{
      874520206, LogLevel::kWarning, "LogNotRecorded",
      "The server holds no dispatch {DispatchId} for agent {AgentId}, so its {Kind} report was dropped"};
  static constexpr LogMessage kLogRefusedAgain{
      1333923843, LogLevel::kInformation, "LogRefusedAgain",
      "The server refused the {Kind} report of dispatch {DispatchId} under agent {AgentId} ({Refusals} of {Max}); "
      "the next sweep sends it again"};
  static constexpr LogMessage kLogRefusedDropped{
      1947695085, LogLevel::kWarning, "LogRefusedDropped",
      "The server refused the {Kind} report of dispatch {DispatchId} under agent {AgentId} {Refusals} times; it was "
      "dropped"};

  // The most reports kept while some belong to settled dispatches.
  static constexpr size_t kCapacity = 1024;
  // The refusal that drops a report.
  static constexpr int32_t kMaxRefusals = 36;

  // `hub` and `owner` must outlive the queue.
  ModReportQueue(IAttachedReportHub& hub, IModReportOwner& owner, Logger logger);

  // Appends the reports read from the state file, in their order.
  void Restore(const std::vector<ModInputReport>& reports);
  std::vector<ModInputReport> Snapshot() const { return queue_; }
  bool Holds(const json::Guid& dispatch_id) const;
  // Adds a report unless a queued one says the same. Past kCapacity the
  // oldest report of a dispatch no longer handed over gives way; when every
  // report's dispatch is still handed over, all are kept.
  void Enqueue(ModInputReport report);

  // Sends what can be sent now, oldest first: stops when the hub is not
  // ready or a report goes unanswered. A refused report is skipped until the
  // next flush with `new_sweep` set. One flush runs at a time; a second waits
  // for the first, then runs.
  boost::asio::awaitable<void> FlushAsync(bool new_sweep);
  // The hub call for the report's kind.
  boost::asio::awaitable<AttachedReportAnswer> SendAsync(const ModInputReport& report);

 private:
  IAttachedReportHub& hub_;
  IModReportOwner& owner_;
  Logger logger_;
  std::vector<ModInputReport> queue_;
  std::set<std::string> skipped_;  // dispatch ids refused since the last sweep
  AsyncGate flush_gate_;
};

}  // namespace drav
