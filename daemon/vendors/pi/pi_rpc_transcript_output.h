#pragma once

// The envelopes one Pi runtime produces: a drop-oldest channel that the
// transcript reader takes from, mirrored in the same order to the launch's
// journal when it keeps one. Loop-only.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/contracts/relay_records.h"
#include "core/logging/log.h"
#include "daemon/acp/runtime/acp_activity.h"

namespace drav {

class TranscriptJournal;

class PiTranscriptOutput {
 public:
  static constexpr size_t kCapacity = 2000;

  // `journal` is none when the launch keeps none.
  PiTranscriptOutput(boost::asio::any_io_executor executor, const Logger& logger, IAcpActivity& activity,
                     std::shared_ptr<TranscriptJournal> journal)
      : logger_(logger),
        activity_(activity),
        journal_(std::move(journal)),
        envelopes_(std::move(executor), kCapacity, ChannelFull::kDropOldest) {}

  // Dropped (and logged) once the channel is completed; the agent's own
  // output advances the activity clock.
  void Write(AcpEventEnvelope envelope, bool advance_activity);
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadAsync(CancelToken cancel) {
    co_return co_await envelopes_.ReadAsync(cancel);
  }
  std::optional<AcpEventEnvelope> TryRead() { return envelopes_.TryRead(); }
  // No envelope after this one; readers end once they took the rest.
  void Complete() { envelopes_.Complete(); }

 private:
  const Logger logger_;
  IAcpActivity& activity_;
  const std::shared_ptr<TranscriptJournal> journal_;
  BoundedChannel<AcpEventEnvelope> envelopes_;
};

}  // namespace drav
