#pragma once

// One negotiated WebSocket of a hub connection, from the handshake until it
// ends: its socket (through its writer), the records read from it, the
// invocations of ours it has yet to answer and the server's waiting for
// their handlers. Everything runs on the connection's executor.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/base/shared.h"
#include "core/signalr/hub_error.h"
#include "core/signalr/hub_options.h"
#include "core/signalr/hub_protocol.h"
#include "core/signalr/hub_record_buffer.h"
#include "core/signalr/hub_transport.h"
#include "core/signalr/hub_writer.h"

namespace drav::signalr {

// What a call still waiting on a link gets when the link ends.
inline constexpr char kLinkLost[] = "Invocation canceled due to the underlying connection being closed.";

// One of our invocations, waiting for its answer.
struct PendingInvocation {
  explicit PendingInvocation(boost::asio::any_io_executor executor) : done(std::move(executor)) {}
  Event done;
  std::optional<Result<std::string>> outcome;
};

struct HubLink final : IHubWriteFailures {
  // `max_queued_write_bytes` bounds the writer's queue.
  HubLink(boost::asio::any_io_executor executor, std::unique_ptr<HubSocket> hub_socket, std::string id,
          const Clock& clock, size_t max_queued_write_bytes);
  ~HubLink() override;
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  // Ends the link once: the socket is shut, and every invocation and write
  // still waiting fails. `why` is kept unless a reason came first.
  void End(std::optional<Error> why);
  // Ends the wait of one of our invocations with `outcome`; false (and
  // nothing done) when it was answered or abandoned already.
  bool Answer(const std::string& id, Result<std::string> outcome);
  // Ends the wait of one of our invocations with the server's `completion`
  // of it (its result, or its error as kServer); its caller resumes once the
  // reader is done with the message (`answered`). False when the invocation
  // was answered or abandoned already.
  bool AnswerAfterRead(const HubMessage& completion);

  void WriteFailed(Error error) override { End(std::move(error)); }
  void InvocationNotSent(const std::string& invocation_id, Error error) override {
    Answer(invocation_id, std::move(error));
  }

  // Owns the socket: a write under way keeps it after the link is gone.
  Shared<HubWriter> writer;
  HubSocket& socket;
  std::string connection_id;
  HubRecordBuffer records{kMaxHubRecordBytes};
  Clock::SteadyTime last_received{};
  std::map<std::string, std::shared_ptr<PendingInvocation>> pending;
  // Answered by the message just read; their callers resume once the reader
  // is done with it (ResumeAnswered).
  std::vector<std::shared_ptr<PendingInvocation>> answered;
  // The answered callers being resumed; swapped with `answered` so that
  // neither list allocates again for each message.
  std::vector<std::shared_ptr<PendingInvocation>> resuming;
  std::deque<HubMessage> invocations;  // server invocations waiting for their handlers
  Event dispatch_wake;
  bool closing = false;  // the one close handshake has begun
  Event close_done;
  Clock::SteadyTime attached_at{};
  bool ended = false;
  bool close_message = false;  // the server sent Close
  bool allow_reconnect = false;
  std::optional<Error> reason;  // why it ended
};

}  // namespace drav::signalr
