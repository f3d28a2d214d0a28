#pragma once

// The one writer of a hub WebSocket: the messages waiting to go out, sent in
// order by one write at a time, several small ones together in one frame.
//
//   auto writer = MakeShared<HubWriter>(executor, std::move(socket), link, clock, max_queued_bytes);
//   auto write = writer->Enqueue(WriteHubMessage(message));
//   if (!write) ...  // the queue is full: end the link
//   co_await write->done.Wait();  // write->result says how it went
//
// The writer owns the socket: a write under way keeps it open after the
// link that reads it is gone. Everything runs on the link's executor.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/signalr/hub_error.h"
#include "core/signalr/hub_transport.h"

namespace drav::signalr {

// What the writer tells the link it writes for. Called only until the link
// ends (HubWriter::Abandon).
class IHubWriteFailures {
 public:
  virtual ~IHubWriteFailures() = default;
  // The socket failed: the link ends with `error`.
  virtual void WriteFailed(Error error) = 0;
  // The message that asked for invocation `invocation_id` was not written:
  // its caller gets `error`.
  virtual void InvocationNotSent(const std::string& invocation_id, Error error) = 0;
};

struct QueuedWrite {
  QueuedWrite(std::string message, boost::asio::any_io_executor executor)
      : text(std::move(message)), done(std::move(executor)) {}
  std::string text;
  Event done;
  Result<void> result;
  // The invocation this message asks for, whose caller waits for its answer
  // rather than for the write: a failed write answers it. Empty for others.
  std::string invocation_id;
};

class HubWriter : public std::enable_shared_from_this<HubWriter> {
 public:
  // `max_queued_bytes` bounds the bytes of the messages waiting to be
  // written; `clock` dates what is sent.
  HubWriter(boost::asio::any_io_executor executor, std::unique_ptr<HubSocket> socket, IHubWriteFailures& link,
            const Clock& clock, size_t max_queued_bytes);
  HubWriter(const HubWriter&) = delete;
  HubWriter& operator=(const HubWriter&) = delete;

  HubSocket& socket() const { return *socket_; }

  // None when the queue is full; the caller ends the link then.
  // `invocation_id` names the invocation the message asks for, if any. A
  // message that finds no write under way, and none sent at once in this
  // turn, is on the socket before this returns: the socket takes it whole in
  // the call where it can (WriteAtOnce), or a writer task starts at once (a
  // spawned task runs up to its first wait), so a request costs no hand-off
  // through the loop's queue. The ones after it in the same turn wait for
  // the turn's end and leave together: a burst is one socket write after its
  // first. Those queued between Hold() and SendHeld() wait for SendHeld().
  std::shared_ptr<QueuedWrite> Enqueue(std::string text, std::string invocation_id = {});
  // What is queued from here on waits for SendHeld(), which sends it in one
  // frame the socket takes in the call where it can: the callers that the
  // reader resumes queue their messages in between.
  void Hold() { resuming_ = true; }
  void SendHeld();

  // A later turn of the loop has shown (a message came in, a sender is back
  // from its wait): the next message may go out at once again.
  void NoteLaterTurn() { sent_at_once_ = false; }

  // When the socket was last given a message (or a ping was queued).
  Clock::SteadyTime last_sent() const { return last_sent_; }
  void MarkSent(Clock::SteadyTime when) { last_sent_ = when; }

  // The link ended: every queued message fails with `error`, and the writer
  // tells the link nothing more.
  void Abandon(const Error& error);

 private:
  // How a writer task begins (see Enqueue): with the queue's head at once,
  // after the rest of a head the socket took whole in the call, or at the
  // end of the loop's turn, so that what else the turn queues leaves with it.
  enum class Start { kNow, kAfterTheHead, kAtTheEndOfTheTurn };

  bool WriteAtOnce(const std::string& frame, size_t batch);
  size_t TakeFrame(std::string& frame) const;
  void FinishWrites(size_t batch, const Result<void>& written);
  void Fail(const Error& error);
  void StartWriter(Start start, size_t head = 1);
  static boost::asio::awaitable<void> WriteQueued(std::shared_ptr<HubWriter> self, Start start, size_t head);
  void EndWriter(Start start);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<HubSocket> socket_;
  IHubWriteFailures& link_;
  const Clock& clock_;
  const size_t max_queued_bytes_;
  std::deque<std::shared_ptr<QueuedWrite>> writes_;
  size_t queued_bytes_ = 0;
  size_t written_since_release_ = 0;  // bytes sent since the freed heap was last given back
  Clock::SteadyTime last_sent_{};
  bool writing_ = false;  // a writer task is sending `writes_`, or they are held
  // Between Hold() and SendHeld(): what is queued is held while the resumed
  // callers run, and leaves together once they are done.
  bool resuming_ = false;
  bool held_ = false;  // messages wait for SendHeld()
  // A message went out at once, and no later turn has shown since (a message
  // coming in, a writer that waited, a sender back from its wait): the next
  // waits for the end of the loop's turn, so that a burst leaves together.
  bool sent_at_once_ = false;
  bool ended_ = false;  // Abandon() was called
};

}  // namespace drav::signalr
