#include "daemon/runtimes/cloud_terminal_sink.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogDrainCutShort{1861, LogLevel::kDebug, "TerminalMirrorDrainCutShort",
                                       "Terminal mirror drain for agent {AgentId} cut short with {QueuedBytes} bytes "
                                       "unsent"};
constexpr LogMessage kLogPumpAbandoned{1862, LogLevel::kWarning, "TerminalMirrorPumpAbandoned",
                                       "Terminal mirror pump for agent {AgentId} did not end after cancellation; "
                                       "abandoning it"};
constexpr LogMessage kLogPumpFaulted{1863, LogLevel::kError, "TerminalMirrorPumpFaulted",
                                     "Terminal mirror pump for agent {AgentId} faulted: {Error}"};
constexpr LogMessage kLogDesynced{1864, LogLevel::kWarning, "TerminalMirrorDesynced",
                                  "Terminal mirror for agent {AgentId} desynced ({Cause}); it will be reset and "
                                  "replayed. Desyncs so far: {Desyncs}, of which {Unreported} went unreported since "
                                  "the last warning"};

int64_t ChargeOf(const CloudTerminalSink::Item& item) {
  if (const auto* chunk = std::get_if<TerminalChunk>(&item)) return static_cast<int64_t>((*chunk)->size());
  if (std::holds_alternative<CloudTerminalSink::Size>(item)) return CloudTerminalSink::kSizeCharge;
  return 0;
}

}  // namespace

CloudTerminalSink::CloudTerminalSink(asio::any_io_executor executor, std::string agent_id, std::mutex& output_lock,
                                     const TerminalOutputBuffer& buffer, const Clock& clock, Logger logger,
                                     CloudTerminalSinkOptions options, CancelToken daemon_cancel)
    : agent_id_(std::move(agent_id)),
      output_lock_(output_lock),
      buffer_(buffer),
      clock_(clock),
      logger_(std::move(logger)),
      options_(options),
      item_available_(executor),
      pump_cancel_(CancelSource::LinkedTo(daemon_cancel)) {}

std::shared_ptr<CloudTerminalSink> CloudTerminalSink::Start(asio::any_io_executor executor, std::string agent_id,
                                                            std::mutex& output_lock, const TerminalOutputBuffer& buffer,
                                                            const Clock& clock, Logger logger,
                                                            CloudTerminalSinkOptions options, CancelToken daemon_cancel,
                                                            PumpBody pump) {
  std::shared_ptr<CloudTerminalSink> sink(new CloudTerminalSink(executor, std::move(agent_id), output_lock, buffer,
                                                                clock, std::move(logger), options, daemon_cancel));
  Spawn(executor, "terminal mirror pump", RunPump(sink, std::move(pump)));
  return sink;
}

asio::awaitable<void> CloudTerminalSink::RunPump(std::shared_ptr<CloudTerminalSink> self, PumpBody pump) {
  try {
    co_await pump(*self, self->pump_cancel_.Token());
  } catch (const std::exception& fault) {
    self->logger_.Log(kLogPumpFaulted, self->agent_id_, fault.what());
  }
  self->pump_done_ = true;
  if (self->pump_ended_) self->pump_ended_->Set();
}

bool CloudTerminalSink::TryQueue(Item item) {
  if (queue_completed_) return false;
  queue_.push_back(std::move(item));
  item_available_.Set();
  return true;
}

void CloudTerminalSink::OfferLocked(const TerminalChunk& chunk) {
  if (!chunk || stopped_ || desynchronized_) return;
  if (!TryChargeLocked(static_cast<int64_t>(chunk->size()))) return;
  TryQueue(chunk);
}

void CloudTerminalSink::TryEnqueueSizeLocked(int32_t cols, int32_t rows) {
  latest_size_ = Size{cols, rows};
  if (stopped_ || desynchronized_) return;
  if (!TryChargeLocked(kSizeCharge)) return;
  TryQueue(Size{cols, rows});
}

bool CloudTerminalSink::TryChargeLocked(int64_t bytes) {
  int64_t backlog = backlog_;
  if (backlog > 0 && backlog + bytes > options_.backlog_budget_bytes) {
    MarkDesynchronizedLocked("backlog over budget", /*restart_pending=*/false);
    return false;
  }
  backlog_ += bytes;
  return true;
}

void CloudTerminalSink::RequestResync() {
  std::lock_guard lock(output_lock_);
  if (stopped_) return;
  MarkDesynchronizedLocked("connection change", /*restart_pending=*/true);
}

void CloudTerminalSink::MarkSendsFailing() {
  std::lock_guard lock(output_lock_);
  MarkDesynchronizedLocked("send kept failing", /*restart_pending=*/true);
}

void CloudTerminalSink::MarkDesynchronizedLocked(std::string_view cause, bool restart_pending) {
  bool was_in_sync = !desynchronized_.exchange(true);
  if (restart_pending) restart_pending_ = true;
  if (stopped_) return;
  if (!marker_queued_.exchange(true)) {
    if (TryQueue(ResyncMarker{})) {
      ++resyncs_requested_;
    } else {
      marker_queued_ = false;
    }
  }
  if (!was_in_sync) return;
  int64_t desyncs = ++desyncs_;
  Clock::SteadyTime now = clock_.SteadyNow();
  if (warned_before_ && now - last_warning_ < options_.warning_interval) {
    ++unreported_desyncs_;
    return;
  }
  logger_.Log(kLogDesynced, agent_id_, cause, desyncs, unreported_desyncs_.load());
  unreported_desyncs_ = 0;
  warned_before_ = true;
  last_warning_ = now;
}

asio::awaitable<std::optional<CloudTerminalSink::Item>> CloudTerminalSink::TakeNextAsync(CancelToken cancel) {
  std::shared_ptr<CloudTerminalSink> self = shared_from_this();
  while (true) {
    if (cancel.IsCancelled()) co_return std::nullopt;
    {
      std::lock_guard lock(output_lock_);
      if (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        backlog_ -= ChargeOf(item);
        if (std::holds_alternative<ResyncMarker>(item)) marker_queued_ = false;
        co_return item;
      }
      if (queue_completed_) co_return std::nullopt;
      item_available_.Reset();
    }
    if (!co_await item_available_.Wait(cancel)) co_return std::nullopt;
  }
}

std::optional<CloudTerminalSink::ResyncSnapshot> CloudTerminalSink::TakeResyncSnapshot() {
  std::lock_guard lock(output_lock_);
  if (stopped_) return std::nullopt;
  for (const Item& item : queue_) {
    if (std::holds_alternative<ResyncMarker>(item)) marker_queued_ = false;
  }
  queue_.clear();
  backlog_ = 0;
  ResyncSnapshot snapshot{buffer_.GetAll(), latest_size_};
  desynchronized_ = false;
  restart_pending_ = false;
  return snapshot;
}

Completion<Done> CloudTerminalSink::StopAsync(std::chrono::nanoseconds drain_bound) {
  // The tasks start once the output lock is released: a task may run at
  // once, up to its own taking of the lock (a pump that already ended is
  // disposed of at once), which on the same thread would never return.
  std::optional<CancelToken> deadline_timer;
  Clock::SteadyTime deadline{};
  bool first = false;
  std::optional<Completion<Done>> termination;
  {
    std::lock_guard lock(output_lock_);
    first = !stopped_.exchange(true);
    if (first) {
      queue_completed_ = true;
      item_available_.Set();
      deadline_fired_.emplace();
      pump_ended_ = std::make_unique<Event>(Executor());
    }
    Clock::SteadyTime now = clock_.SteadyNow();
    deadline = drain_bound <= std::chrono::nanoseconds::zero() ? now : now + drain_bound;
    if (deadline < deadline_ && !sources_disposed_) {
      deadline_ = deadline;
      if (deadline_timer_) deadline_timer_->Cancel();
      deadline_timer_.reset();
      if (drain_bound <= std::chrono::nanoseconds::zero()) {
        deadline_fired_->Cancel();
      } else {
        deadline_timer_.emplace();
        deadline_timer = deadline_timer_->Token();
      }
    }
    if (first) termination_.emplace(Executor());
    termination = *termination_;
  }
  if (deadline_timer) {
    Spawn(Executor(), "terminal mirror drain deadline", FireDeadlineAt(shared_from_this(), deadline, *deadline_timer));
  }
  if (first) Spawn(Executor(), "terminal mirror termination", TerminateAsync(shared_from_this()));
  return *termination;
}

asio::awaitable<void> CloudTerminalSink::FireDeadlineAt(std::shared_ptr<CloudTerminalSink> self,
                                                        Clock::SteadyTime deadline, CancelToken timer_cancel) {
  if (co_await self->clock_.WaitUntil(deadline, timer_cancel)) self->deadline_fired_->Cancel();
}

asio::awaitable<void> CloudTerminalSink::TerminateAsync(std::shared_ptr<CloudTerminalSink> self) {
  if (!self->pump_done_ && !co_await self->pump_ended_->Wait(self->deadline_fired_->Token())) {
    self->logger_.Log(kLogDrainCutShort, self->agent_id_, self->backlog_.load());
    self->pump_cancel_.Cancel();
    TimeLimit grace = co_await TimeLimit::Start(self->clock_, self->options_.cancellation_grace, {});
    if (!co_await self->pump_ended_->Wait(grace.Token())) {
      self->logger_.Log(kLogPumpAbandoned, self->agent_id_);
      self->termination_->TrySet(Done{});
      // The sources go only once the abandoned pump finally ends.
      co_await self->pump_ended_->Wait();
      self->DisposeSources();
      co_return;
    }
  }
  self->DisposeSources();
  self->termination_->TrySet(Done{});
}

void CloudTerminalSink::DisposeSources() {
  std::lock_guard lock(output_lock_);
  sources_disposed_ = true;
  if (deadline_timer_) deadline_timer_->Cancel();
  deadline_timer_.reset();
  pump_cancel_.Cancel();
}

}  // namespace drav
