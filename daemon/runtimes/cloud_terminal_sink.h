#pragma once

// Mirrors one agent's terminal to the server over the control hub without
// ever holding up the output pump: offering output and sizes never blocks,
// the unsent backlog is bounded, and any loss is repaired by resetting the
// remote terminal and replaying the agent's buffered output instead of
// sending a gapped stream.
//
// This is the mirror's state and its queue. The pump that drains the queue
// (sending, retrying, resynchronising) is given to the constructor; it reads
// items with TakeNextAsync, resynchronises through TakeResyncSnapshot and
// reports failing sends with MarkDesynchronizedLocked. Loop-only, except that
// the calls marked "Locked" expect the agent's output lock to be held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/base/slim_queue.h"
#include "core/logging/log.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

struct CloudTerminalSinkOptions {
  // Unsent bytes allowed before the mirror gives up on the stream and
  // replays instead.
  int64_t backlog_budget_bytes = 2 * 1024 * 1024;
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(500);
  // Consecutive failed sends, while the hub claims it can send, that force a
  // replay.
  int32_t failing_send_attempts = 5;
  std::chrono::nanoseconds drain_bound = std::chrono::seconds(2);
  std::chrono::nanoseconds cancellation_grace = std::chrono::milliseconds(500);
  std::chrono::nanoseconds warning_interval = std::chrono::seconds(60);
  bool operator==(const CloudTerminalSinkOptions&) const = default;
};

// The hub's two terminal sends, as the mirror's pump uses them. The server
// connection implements it; the wire record carries the output as Base64.
class ITerminalMirrorSender {
 public:
  virtual ~ITerminalMirrorSender() = default;
  // The hub is connected and the daemon registered.
  virtual bool IsConnected() const = 0;
  virtual boost::asio::awaitable<Result<void>> SendTerminalOutputAsync(const std::string& agent_id, TerminalChunk bytes,
                                                                       CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(const std::string& agent_id, int32_t cols,
                                                                           int32_t rows, CancelToken cancel) = 0;
};

class CloudTerminalSink : public std::enable_shared_from_this<CloudTerminalSink> {
 public:
  struct Size {
    int32_t cols = 0;
    int32_t rows = 0;
    bool operator==(const Size&) const = default;
  };
  // Wakes the pump to resynchronise.
  struct ResyncMarker {
    bool operator==(const ResyncMarker&) const = default;
  };
  using Item = std::variant<TerminalChunk, Size, ResyncMarker>;
  // The charge of a size item against the backlog.
  static constexpr int64_t kSizeCharge = 16;
  // Full terminal reset, sent before a replay.
  static constexpr std::string_view kResetSequence = "\x1b" "c";

  // Runs until the mirror's queue is done; ends quietly on `cancel`.
  using PumpBody = std::function<boost::asio::awaitable<void>(CloudTerminalSink& sink, CancelToken cancel)>;

  // Starts `pump` at once, with a cancellation linked to `daemon_cancel`.
  // The mirror's tasks keep it alive until they end; the output lock and the
  // buffer must outlive the termination.
  static std::shared_ptr<CloudTerminalSink> Start(boost::asio::any_io_executor executor, std::string agent_id,
                                                  std::mutex& output_lock, const TerminalOutputBuffer& buffer,
                                                  const Clock& clock, Logger logger, CloudTerminalSinkOptions options,
                                                  CancelToken daemon_cancel, PumpBody pump);
  CloudTerminalSink(const CloudTerminalSink&) = delete;
  CloudTerminalSink& operator=(const CloudTerminalSink&) = delete;

  // Called by the output pump right after it appended `chunk` to the output
  // buffer: queued when in sync and chargeable, else dropped here (a
  // desynchronised mirror replays it from the buffer later).
  void OfferLocked(const TerminalChunk& chunk);
  // Records the size as the latest and queues it when in sync and
  // chargeable.
  void TryEnqueueSizeLocked(int32_t cols, int32_t rows);
  // Charges `bytes` against the backlog; an empty backlog takes one item of
  // any size. Refusing desynchronises the mirror ("backlog over budget").
  bool TryChargeLocked(int64_t bytes);
  // After the hub reconnected: replay everything ("connection change").
  // Takes the output lock itself, as StopAsync does: call neither with it
  // held.
  void RequestResync();
  void MarkDesynchronizedLocked(std::string_view cause, bool restart_pending);
  // The pump gave up on a send: replay everything ("send kept failing").
  // Takes the output lock itself.
  void MarkSendsFailing();

  // Stops taking output; queued items drain until the deadline, which a
  // later stop may shorten but never lengthen. Every call answers the one
  // termination of the mirror.
  Completion<Done> StopAsync(std::chrono::nanoseconds drain_bound);
  Completion<Done> StopAsync() { return StopAsync(options_.drain_bound); }
  Completion<Done> DisposeAsync() { return StopAsync(std::chrono::nanoseconds::zero()); }

  // For the pump: the next item, waiting for one; none once the queue is
  // completed and empty, or when `cancel` fires. Taking an item releases its
  // charge; taking the marker clears marker-queued.
  boost::asio::awaitable<std::optional<Item>> TakeNextAsync(CancelToken cancel);

  struct ResyncSnapshot {
    std::vector<TerminalChunk> chunks;
    std::optional<Size> latest_size;
  };
  // For the pump's resynchronisation, under the output lock: none when
  // stopped; otherwise empties the queue, zeroes the backlog, copies the
  // buffer's chunks and the latest size and marks the mirror in sync.
  std::optional<ResyncSnapshot> TakeResyncSnapshot();

  const std::string& AgentId() const { return agent_id_; }
  const CloudTerminalSinkOptions& Options() const { return options_; }
  const Clock& TimeSource() const { return clock_; }
  const Logger& Log() const { return logger_; }
  bool IsStopped() const { return stopped_; }
  bool IsDesynchronized() const { return desynchronized_; }
  bool IsRestartPending() const { return restart_pending_; }
  int64_t Backlog() const { return backlog_; }
  int64_t ResyncsRequested() const { return resyncs_requested_; }
  int64_t Desyncs() const { return desyncs_; }
  size_t QueuedItems() const { return queue_.size(); }
  bool SourcesDisposed() const { return sources_disposed_; }

 private:
  CloudTerminalSink(boost::asio::any_io_executor executor, std::string agent_id, std::mutex& output_lock,
                    const TerminalOutputBuffer& buffer, const Clock& clock, Logger logger,
                    CloudTerminalSinkOptions options, CancelToken daemon_cancel);
  bool TryQueue(Item item);
  static boost::asio::awaitable<void> RunPump(std::shared_ptr<CloudTerminalSink> self, PumpBody pump);
  static boost::asio::awaitable<void> TerminateAsync(std::shared_ptr<CloudTerminalSink> self);
  static boost::asio::awaitable<void> FireDeadlineAt(std::shared_ptr<CloudTerminalSink> self,
                                                     Clock::SteadyTime deadline, CancelToken timer_cancel);
  void DisposeSources();
  const boost::asio::any_io_executor& Executor() const { return item_available_.GetExecutor(); }

  const std::string agent_id_;
  std::mutex& output_lock_;
  const TerminalOutputBuffer& buffer_;
  const Clock& clock_;
  Logger logger_;
  const CloudTerminalSinkOptions options_;

  // Empty while the agent is quiet, and then it holds no memory.
  SlimQueue<Item> queue_;
  bool queue_completed_ = false;
  Event item_available_;
  std::optional<Size> latest_size_;

  std::atomic<int64_t> backlog_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> desynchronized_{false};
  std::atomic<bool> restart_pending_{false};
  std::atomic<bool> marker_queued_{false};
  std::atomic<bool> warned_before_{false};
  std::atomic<bool> sources_disposed_{false};
  std::atomic<int64_t> resyncs_requested_{0};
  std::atomic<int64_t> desyncs_{0};
  std::atomic<int64_t> unreported_desyncs_{0};
  Clock::SteadyTime last_warning_{};

  Clock::SteadyTime deadline_ = Clock::SteadyTime::max();
  std::optional<CancelSource> deadline_timer_;
  // Made by the first stop: the drain is cut short once it fires.
  std::optional<CancelSource> deadline_fired_;
  // The pump ended (it holds the mirror until then); the termination waits
  // for the event, made by the first stop.
  bool pump_done_ = false;
  std::unique_ptr<Event> pump_ended_;
  CancelSource pump_cancel_;
  std::optional<Completion<Done>> termination_;
};

}  // namespace drav
