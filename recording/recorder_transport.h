#pragma once

// The recorder's link to the server's recording hub, shared by every
// recorder of the daemon. The daemon's recording hub link implements it;
// this is the part of it that the canonical route calls.

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/canonical_batch_records.h"

namespace drav {

class IRecorderTransport {
 public:
  virtual ~IRecorderTransport() = default;

  // Whether the server takes canonical batches: asked once per connection
  // and shared by every caller of that connection; false when the question
  // fails. Fails only with the caller's cancellation.
  virtual boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken cancel) = 0;
  // Sends one canonical batch; the server's answer or the failure.
  virtual boost::asio::awaitable<Result<CanonicalSendResult>> SendCanonicalBatchAsync(
      const CanonicalTranscriptBatch& batch, CancelToken cancel) = 0;
};

}  // namespace drav
