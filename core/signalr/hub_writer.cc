#include "core/signalr/hub_writer.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"
#include "core/process/heap_memory.h"

namespace drav::signalr {
namespace {

namespace asio = boost::asio;

// The most the client puts in one WebSocket frame when it sends several
// queued messages together.
constexpr size_t kMaxCoalescedFrameBytes = 32 * 1024;
// Bytes sent after which the write queue running empty counts as the end of
// a burst (terminal output, transcript lines, ACP updates), whose freed
// buffers are then given back to the system. Lower, a steady trickle of
// output would walk the heap every few messages.
constexpr size_t kReleaseHeapAfterBytes = 4 * 1024 * 1024;

}  // namespace

HubWriter::HubWriter(asio::any_io_executor executor, std::unique_ptr<HubSocket> socket, IHubWriteFailures& link,
                     const Clock& clock, size_t max_queued_bytes)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      link_(link),
      clock_(clock),
      max_queued_bytes_(max_queued_bytes) {}

std::shared_ptr<QueuedWrite> HubWriter::Enqueue(std::string text, std::string invocation_id) {
  if (queued_bytes_ + text.size() > max_queued_bytes_) return nullptr;
  queued_bytes_ += text.size();
  auto write = std::make_shared<QueuedWrite>(std::move(text), executor_);
  write->invocation_id = std::move(invocation_id);
  writes_.push_back(write);
  if (!writing_) {
    writing_ = true;
    if (resuming_) {
      held_ = true;  // SendHeld writes it with the rest
    } else if (std::exchange(sent_at_once_, true)) {
      StartWriter(Start::kAtTheEndOfTheTurn);
    } else if (!WriteAtOnce(writes_.front()->text, 1)) {
      StartWriter(Start::kNow);
    }
  }
  return write;
}

void HubWriter::SendHeld() {
  resuming_ = false;
  if (!std::exchange(held_, false)) return;
  if (ended_) {
    writing_ = false;
    return;
  }
  sent_at_once_ = true;
  std::string frame;
  const size_t batch = TakeFrame(frame);
  if (!WriteAtOnce(frame, batch)) StartWriter(Start::kNow);
}

void HubWriter::Abandon(const Error& error) {
  ended_ = true;
  for (auto& write : writes_) {
    write->result = error;
    write->done.Set();
  }
  writes_.clear();
  queued_bytes_ = 0;
}

// The first `batch` queued messages, as `frame`, taken whole by the socket in
// the call: no task, and nothing through the loop's queue, when the kernel
// takes all of it. A writer task waits for the rest when it cannot, and
// sends what is queued beyond the frame. False when the socket cannot take
// it so; nothing was written then.
bool HubWriter::WriteAtOnce(const std::string& frame, size_t batch) {
  const Clock::SteadyTime now = clock_.SteadyNow();
  auto taken = socket_->WriteNow(frame);
  if (!taken) return false;
  last_sent_ = now;
  written_since_release_ += frame.size();
  if (*taken && !**taken) {
    StartWriter(Start::kAfterTheHead, batch);
    return true;
  }
  const Result<void> written = *taken ? Result<void>() : Result<void>(taken->error());
  FinishWrites(batch, written);
  if (written && !writes_.empty()) {
    StartWriter(Start::kNow);
    return true;
  }
  writing_ = false;
  if (!written) Fail(written.error());
  return true;
}

// The queued messages from the head that go in one frame, appended to
// `frame`; how many. A frame grows past kMaxCoalescedFrameBytes only by a
// single message that is larger.
size_t HubWriter::TakeFrame(std::string& frame) const {
  size_t batch = 1;
  frame = writes_.front()->text;
  while (batch < writes_.size() && frame.size() + writes_[batch]->text.size() <= kMaxCoalescedFrameBytes) {
    frame += writes_[batch]->text;
    ++batch;
  }
  return batch;
}

// The first `batch` queued messages left, or failed to.
void HubWriter::FinishWrites(size_t batch, const Result<void>& written) {
  for (size_t i = 0; i < batch; ++i) {
    auto write = std::move(writes_.front());
    writes_.pop_front();
    queued_bytes_ -= write->text.size();
    write->result = written;
    write->done.Set();
    if (!written && !write->invocation_id.empty()) link_.InvocationNotSent(write->invocation_id, written.error());
  }
}

void HubWriter::Fail(const Error& error) {
  if (!ended_) link_.WriteFailed(error);
}

void HubWriter::StartWriter(Start start, size_t head) {
  Spawn(executor_, "hub writer", WriteQueued(shared_from_this(), start, head));
}

// The one writer of the socket, from the message that found no write under
// way until the queue runs empty; its own task, so that no caller's
// cancellation cuts a frame. The messages queued while a write is under way
// leave together in the next frame (each record carries its separator, so a
// frame may hold many): a burst of small messages costs one socket write,
// not one each (TakeFrame).
// kAfterTheHead: the head's first `head` messages are with the socket.
asio::awaitable<void> HubWriter::WriteQueued(std::shared_ptr<HubWriter> self, Start start, size_t head) {
  if (start == Start::kAtTheEndOfTheTurn) co_await asio::post(self->executor_, asio::use_awaitable);
  if (start == Start::kAfterTheHead) {
    auto written = co_await self->socket_->WaitWrittenAsync();
    if (!self->ended_) self->FinishWrites(head, written);
    if (!written) self->Fail(written.error());
  }
  std::string frame;
  while (!self->ended_ && !self->writes_.empty()) {
    const size_t batch = self->TakeFrame(frame);
    // Taken before the write, so that a message the server has seen is never
    // dated later than its arrival.
    self->last_sent_ = self->clock_.SteadyNow();
    self->written_since_release_ += frame.size();
    auto written = co_await self->socket_->WriteAsync(std::move(frame));
    frame = std::string();
    if (self->ended_) break;
    self->FinishWrites(batch, written);
    if (!written) {
      self->Fail(written.error());
      break;
    }
  }
  self->EndWriter(start);
}

void HubWriter::EndWriter(Start start) {
  writing_ = false;
  if (start != Start::kNow) sent_at_once_ = false;  // it ends in a later turn
  if (!ended_ && written_since_release_ >= kReleaseHeapAfterBytes) {
    // A burst has just left and its buffers are free: their pages go back to
    // the system now, not whenever the allocator gets to it.
    written_since_release_ = 0;
    ReleaseFreedHeap();
  }
}

}  // namespace drav::signalr
