#pragma once

// The bounded queue between a hosted Codex agent's notification mapping (on
// its connection's read loop) and the forwarder that relays its envelopes to
// the server. Ephemeral snapshots are dropped when there is no room; a
// canonical envelope waits for room, holding the read loop and so pacing the
// child, for at most the stall time-out on the clock. Past that the buffer
// stalls for good: it drops everything from then on and tells its owner
// once, who fails the session. Loop-only; one writer and one reader.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/relay_records.h"
#include "core/logging/log.h"
#include "core/recording/transcript_journal.h"

namespace drav {

// Told once when the buffer stalled, with the stall time-out.
class ICodexForwardStallObserver {
 public:
  virtual ~ICodexForwardStallObserver() = default;
  virtual void OnForwardBufferStalled(std::chrono::nanoseconds stall_timeout) = 0;
};

class CodexForwardBuffer {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kStallTimeout{30};

  // `clock` and `on_stall` must outlive the buffer. `owner` is cancelled when
  // the owner shuts down: a waiting envelope is then dropped without a
  // stall. `journal` (none when the session is not journaled) receives every
  // canonical envelope the queue accepted.
  CodexForwardBuffer(const boost::asio::any_io_executor& executor, size_t capacity,
                     std::chrono::nanoseconds stall_timeout, const Clock& clock, CancelToken owner,
                     ICodexForwardStallObserver& on_stall, std::shared_ptr<TranscriptJournal> journal, Logger logger);
  CodexForwardBuffer(const CodexForwardBuffer&) = delete;
  CodexForwardBuffer& operator=(const CodexForwardBuffer&) = delete;

  // Offers one envelope; never fails. Completes at once unless a canonical
  // envelope waits for room.
  boost::asio::awaitable<void> EmitAsync(AcpEventEnvelope envelope);

  // The reading side: envelopes in order, then the end after Dispose.
  BoundedChannel<AcpEventEnvelope>& Reader() { return queue_; }

  bool Stalled() const { return stalled_; }

  // Nothing more is accepted; what is queued can still be read.
  void Dispose() { queue_.Complete(); }

 private:
  bool HasRoom() const { return !queue_.IsCompleted() && queue_.Count() < queue_.Capacity(); }
  void Journal(const AcpEventEnvelope& envelope);

  BoundedChannel<AcpEventEnvelope> queue_;
  const std::chrono::nanoseconds stall_timeout_;
  const Clock& clock_;
  CancelToken owner_;
  ICodexForwardStallObserver& on_stall_;
  std::shared_ptr<TranscriptJournal> journal_;
  Logger logger_;
  bool stalled_ = false;
};

}  // namespace drav
