/*
 * Puts envelopes into the bounded queue, at once if there is room and otherwise, for canonical
 * ones, after a timed wait. A canonical envelope is journaled on whichever path accepts it. A wait
 * that runs out sets the flag that makes later calls return at once.
 */
#include "daemon/vendors/codex/codex_forward_buffer.h"

#include <utility>

namespace drav {

namespace {

constexpr LogMessage kLogForwardBufferCompleted{
    1779105865, LogLevel::kDebug, "", "Codex: dropped a transcript envelope (Kind={Kind}) — forward buffer already completed."};

}  // namespace

CodexForwardBuffer::CodexForwardBuffer(const boost::asio::any_io_executor& executor, size_t capacity,
                                       std::chrono::nanoseconds stall_timeout, const Clock& clock, CancelToken owner,
                                       ICodexForwardStallObserver& on_stall,
                                       std::shared_ptr<TranscriptJournal> journal, Logger logger)
    : queue_(executor, capacity, ChannelFull::kRefuseNewest),
      stall_timeout_(stall_timeout),
      clock_(clock),
      owner_(std::move(owner)),
      on_stall_(on_stall),
      journal_(std::move(journal)),
      logger_(std::move(logger)) {}

void CodexForwardBuffer::Journal(const AcpEventEnvelope& envelope) {
  if (journal_) journal_->Record(envelope);
}

boost::asio::awaitable<void> CodexForwardBuffer::EmitAsync(AcpEventEnvelope envelope) {
  if (stalled_) co_return;
  if (envelope.ephemeral) {
    // Superseded by the item's next snapshot anyway: never waited for.
    if (HasRoom()) queue_.TryWrite(std::move(envelope));
    co_return;
  }
  if (HasRoom()) {
    // Journaled first because the write moves the envelope away. Nothing suspends after the room
    // check, so the room is still there.
    Journal(envelope);
    queue_.TryWrite(std::move(envelope));
    co_return;
  }
  const std::string kind = envelope.kind;
  // Kept for the journal: the queue takes the envelope itself.
  std::optional<AcpEventEnvelope> journaled;
  if (journal_) journaled = envelope;
  TimeLimit limit = co_await TimeLimit::Start(clock_, stall_timeout_, owner_);
  // A completed queue has no room either, so a late canonical envelope also comes here and ends as
  // kCompleted.
  const ChannelWrite written = co_await queue_.WriteAsync(std::move(envelope), limit.Token());
  switch (written) {
    case ChannelWrite::kWritten:
      if (journaled) Journal(*journaled);
      co_return;
    case ChannelWrite::kCompleted:
      logger_.Log(kLogForwardBufferCompleted, kind);
      co_return;
    case ChannelWrite::kCancelled:
      // The limit's token also ends when the owner cancels. Only a wait that expired while the
      // owner was still running is a stall.
      if (!limit.Expired() || owner_.IsCancelled()) co_return;
      if (!std::exchange(stalled_, true)) on_stall_.OnForwardBufferStalled(stall_timeout_);
      co_return;
  }
}

}  // namespace drav
