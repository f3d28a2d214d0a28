#include "daemon/steering/mod_report_queue.h"

#include <algorithm>

namespace drav {

ModReportQueue::ModReportQueue(IAttachedReportHub& hub, IModReportOwner& owner, Logger logger)
    : hub_(hub), owner_(owner), logger_(std::move(logger)) {}

void ModReportQueue::Restore(const std::vector<ModInputReport>& reports) {
  queue_.insert(queue_.end(), reports.begin(), reports.end());
}

bool ModReportQueue::Holds(const json::Guid& dispatch_id) const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const ModInputReport& queued) { return queued.dispatch_id == dispatch_id; });
}

void ModReportQueue::Enqueue(ModInputReport report) {
  if (std::any_of(queue_.begin(), queue_.end(),
                  [&](const ModInputReport& queued) { return queued.SaysTheSameAs(report); })) {
    return;
  }
  queue_.push_back(std::move(report));
  if (queue_.size() <= kCapacity) return;
  auto settled = std::find_if(queue_.begin(), queue_.end(),
                              [&](const ModInputReport& queued) { return !owner_.HandedOver(queued.dispatch_id); });
  if (settled == queue_.end()) return;
  const ModInputReport dropped = *settled;
  queue_.erase(settled);
  logger_.Log(kLogDropped, dropped.kind, dropped.dispatch_id.ToString());
}

boost::asio::awaitable<AttachedReportAnswer> ModReportQueue::SendAsync(const ModInputReport& report) {
  if (report.kind == ModInputReport::kLink) {
    ReportInputLinkRequest request{.dispatch_id = report.dispatch_id,
                                   .agent_id = report.agent_id,
                                   .session_id = report.session_id.value_or(""),
                                   .row_uuid = report.row_uuid.value_or(json::Guid{})};
    co_return co_await hub_.ReportInputLinkAsync(std::move(request));
  }
  if (report.kind == ModInputReport::kUnconfirmed) {
    ReportInputUnconfirmedRequest request{
        .dispatch_id = report.dispatch_id, .agent_id = report.agent_id, .reason = report.reason.value_or("")};
    co_return co_await hub_.ReportInputUnconfirmedAsync(std::move(request));
  }
  co_return co_await hub_.ReportAttachedInputRejectedAsync(report.dispatch_id, report.agent_id,
                                                           report.reason.value_or(""));
}

boost::asio::awaitable<void> ModReportQueue::FlushAsync(bool new_sweep) {
  std::optional<AsyncGate::Permit> turn = co_await flush_gate_.EnterAsync();
  if (!turn) co_return;
  if (new_sweep) skipped_.clear();
  while (hub_.Ready()) {
    auto next = std::find_if(queue_.begin(), queue_.end(), [&](const ModInputReport& queued) {
      return !skipped_.contains(queued.dispatch_id.ToString());
    });
    if (next == queue_.end()) break;
    const ModInputReport sent = *next;
    const AttachedReportAnswer answer = co_await SendAsync(sent);
    if (answer == AttachedReportAnswer::kNoAnswer) break;

    // The queue may have changed while the report was out: the answer goes
    // to the report equal to the one sent, when it is still there.
    const int32_t refusals = sent.refusals + 1;
    const bool kept_refused = answer == AttachedReportAnswer::kRefused && refusals < kMaxRefusals;
    auto found = std::find(queue_.begin(), queue_.end(), sent);
    if (kept_refused) {
      if (found != queue_.end()) found->refusals = refusals;
      skipped_.insert(sent.dispatch_id.ToString());
    } else if (found != queue_.end()) {
      queue_.erase(found);
    }
    const bool settled = !kept_refused && !Holds(sent.dispatch_id);
    const std::string dispatch = sent.dispatch_id.ToString();
    if (answer == AttachedReportAnswer::kUnknownDispatch) {
      logger_.Log(kLogNotRecorded, dispatch, sent.agent_id, sent.kind);
    } else if (kept_refused) {
      logger_.Log(kLogRefusedAgain, sent.kind, dispatch, sent.agent_id, refusals, kMaxRefusals);
    } else if (answer == AttachedReportAnswer::kRefused) {
      logger_.Log(kLogRefusedDropped, sent.kind, dispatch, sent.agent_id, refusals);
    }
    if (settled) owner_.ForgetHandover(sent.dispatch_id);
    owner_.Save();
  }
}

}  // namespace drav
