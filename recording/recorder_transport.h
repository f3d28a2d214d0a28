#pragma once

// The recorder's link to the server's recording hub, shared by every
// recorder of the daemon. The daemon's recording hub link implements it.
// Everything is called on the recorders' loop, and the events are delivered
// there too, each handler by itself (posted, never inside the raising call).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "recording/canonical/canonical_support.h"
#include "recording/recording_source.h"

namespace drav {

// A title the title generation made, with what the run cost.
struct GeneratedTitle {
  std::string result;
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  std::optional<double> cost_usd;
  int32_t num_turns = 0;
  bool operator==(const GeneratedTitle&) const = default;
};

// What the transport tells its subscribers.
class IRecorderTransportEvents {
 public:
  virtual ~IRecorderTransportEvents() = default;
  // The server asked the recorder of `key` to stop.
  virtual void OnStopRequested(const std::string& key, const std::string& reason) = 0;
  // The hub connection came back after it was lost.
  virtual void OnReconnected() = 0;
};

class IRecorderTransport : public ICanonicalSupport {
 public:
  virtual ~IRecorderTransport() = default;

  // The hub connection is in the connected state.
  virtual bool IsConnected() const = 0;
  // Registers the source with the server; its answer is the number of the
  // source's lines the server already holds (its acknowledged next line).
  virtual boost::asio::awaitable<Result<int32_t>> ConnectAsync(const RecordingSource& source,
                                                               CancelToken cancel) = 0;
  // Sends one raw batch; the next line the server expects.
  virtual boost::asio::awaitable<Result<int32_t>> SendBatchAsync(const TranscriptBatch& batch,
                                                                 CancelToken cancel) = 0;
  // Whether the server takes canonical batches: asked once per connection
  // and shared by every caller of that connection; false when the question
  // fails. Fails only with the caller's cancellation.
  boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken cancel) override = 0;
  // Sends one canonical batch; the server's answer or the failure.
  virtual boost::asio::awaitable<Result<CanonicalSendResult>> SendCanonicalBatchAsync(
      const CanonicalTranscriptBatch& batch, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> SendTitleAsync(const std::string& session_id, const std::string& title,
                                                              CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> UpdateTitleAsync(const std::string& session_id,
                                                                const GeneratedTitle& title, CancelToken cancel) = 0;
  // Tells the server that the source's final drain is done.
  virtual boost::asio::awaitable<Result<void>> DrainCompleteAsync(const RecordingSource& source,
                                                                  CancelToken cancel) = 0;
  // Unregisters the source from the server.
  virtual boost::asio::awaitable<Result<void>> DetachAsync(const RecordingSource& source, CancelToken cancel) = 0;

  // Adds or removes a subscriber; a subscriber removed before a posted event
  // runs does not hear it.
  virtual void Subscribe(IRecorderTransportEvents& events) = 0;
  virtual void Unsubscribe(IRecorderTransportEvents& events) = 0;
};

// One server call of a session that is not a batch or a title (a
// housekeeping post), run so that the transport counts it while it is in
// flight. Success or the server's error reply count as answered.
using CarriedCall = std::function<boost::asio::awaitable<Result<void>>()>;

// A transport that can stop one session for good and tell whether the
// server answered everything the session had in flight.
class ISilenceableRecorderTransport : public IRecorderTransport {
 public:
  // From now on every connect, counted call and drain-complete of the
  // session is refused with "Recording of session S has been stopped for
  // good."; the calls already in flight go on. True once every one of them
  // was answered, false when at least one ended without an answer. Asked
  // again, the same answer.
  virtual boost::asio::awaitable<bool> SilenceAsync(const std::string& session_id) = 0;
  // Runs `work` as a counted call of the session and gives its own result;
  // refused (without running it) when the session is silenced or `cancel`
  // has fired.
  virtual boost::asio::awaitable<Result<void>> Carrying(const std::string& session_id, CancelToken cancel,
                                                        CarriedCall work) = 0;
};

}  // namespace drav
