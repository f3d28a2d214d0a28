#pragma once

// How the side work's server posts run while the daemon records: each as a
// counted call of its session on the recording transport, so that the
// transport knows a call of the session is in flight until it settles.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "recording/recorder_transport.h"

namespace drav {

class PostCarrier {
 public:
  virtual ~PostCarrier() = default;
  // The work's own result, or the transport's refusal (a silenced session)
  // without running it.
  virtual boost::asio::awaitable<Result<void>> CarryAsync(std::string session_id, CarriedCall work) = 0;
};

// No recording transport: each post runs directly.
class DirectPosts final : public PostCarrier {
 public:
  boost::asio::awaitable<Result<void>> CarryAsync(std::string, CarriedCall work) override { co_return co_await work(); }
};

class TransportPostCarrier final : public PostCarrier {
 public:
  // The transport outlives the carrier.
  explicit TransportPostCarrier(ISilenceableRecorderTransport& transport) : transport_(transport) {}
  boost::asio::awaitable<Result<void>> CarryAsync(std::string session_id, CarriedCall work) override {
    co_return co_await transport_.Carrying(session_id, CancelToken(), std::move(work));
  }

 private:
  ISilenceableRecorderTransport& transport_;
};

}  // namespace drav
