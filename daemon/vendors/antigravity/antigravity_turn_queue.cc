#include "daemon/vendors/antigravity/antigravity_turn_queue.h"

#include <utility>

namespace drav {

namespace {

constexpr LogMessage kAgyLogDroppedTerminal{1260211504, LogLevel::kDebug, "",
                                            "Antigravity: dropped a prompt turn — the runtime is terminal."};
constexpr LogMessage kAgyLogQueueFull{
    1483137994, LogLevel::kWarning, "",
    "Antigravity: pending-turns queue full (capacity={Capacity}) — rejecting this input; {RejectedCount} rejected "
    "this session so far (the turn worker is likely stuck on a stalled turn)."};
constexpr LogMessage kAgyLogNoticeLost{
    912173598, LogLevel::kWarning, "",
    "Antigravity: the queue-full notice for this input never reached the transcript (the channel had already "
    "completed), so the sender received no feedback at all."};

}  // namespace

AntigravityTurnQueue::AntigravityTurnQueue(boost::asio::any_io_executor executor, size_t capacity, const Logger& logger,
                                           TranscriptEnvelopeOutput& output)
    : executor_(executor),
      logger_(logger),
      output_(output),
      turns_(std::move(executor), capacity, ChannelFull::kRefuseNewest) {}

Result<InputWrite> AntigravityTurnQueue::Enqueue(std::string text, bool wait_for_write,
                                                 std::optional<json::Guid> dispatch_id, bool terminal) {
  std::optional<InputWrite> written;
  if (wait_for_write) written.emplace(executor_);
  if (!terminal && turns_.TryWrite(PendingTurn{std::move(text), written, dispatch_id})) {
    if (written) return *written;
    return InputWrite::Completed(executor_, Done{});
  }
  Error refusal;
  if (terminal || turns_.IsCompleted()) {
    logger_.Log(kAgyLogDroppedTerminal);
    refusal =
        Error::Make(RuntimeStartReason::kInputNotAdmitted, "Antigravity runtime is terminal; this input was dropped.");
  } else {
    const size_t capacity = turns_.Capacity();
    logger_.Log(kAgyLogQueueFull, capacity, ++rejected_);
    AcpEventEnvelope notice;
    notice.contract_version = 1;
    notice.kind = "system_note";
    notice.text = "Your message was not delivered — this agent's input queue is full (" + std::to_string(capacity) +
                  " waiting) while it works through an earlier message. Send it again once it catches up.";
    if (!output_.Write(std::move(notice), false)) logger_.Log(kAgyLogNoticeLost);
    refusal = Error::Make(RuntimeStartReason::kInputNotAdmitted, "Antigravity pending-turns queue is full (capacity " +
                                                                     std::to_string(capacity) +
                                                                     "); this input was not queued.");
  }
  if (!written) return refusal;
  written->TrySet(refusal);
  return *written;
}

void AntigravityTurnQueue::Close() {
  turns_.Complete();
  while (std::optional<PendingTurn> turn = turns_.TryRead()) {
    Fail(*turn, Error::Make(ErrorReason::kInvalidOperation, std::string(kNeverDelivered)));
  }
}

void AntigravityTurnQueue::Fail(const PendingTurn& turn, Error error) {
  if (turn.written) turn.written->TrySet(std::move(error));
}

}  // namespace drav
