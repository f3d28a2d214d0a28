#pragma once

// How a hub connection opens a link: the negotiate request, the WebSocket
// upgrade and the hub handshake, each bounded by the connection's time-outs,
// with the bearer asked afresh for each request.
//
//   auto negotiated = co_await opener.NegotiateAsync();
//   if (negotiated) auto link = co_await opener.OpenAsync(std::move(*negotiated));

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/signalr/hub_link.h"
#include "core/signalr/hub_options.h"
#include "core/signalr/hub_protocol.h"
#include "core/signalr/hub_types.h"

namespace drav::signalr {

class HubLinkOpener {
 public:
  // `options` (with its transport set) and `clock` must outlive the opener.
  HubLinkOpener(boost::asio::any_io_executor executor, const HubConnectionOptions& options,
                Shared<IAccessTokenProvider> access_tokens, const Clock& clock);

  // The server's answer to negotiate; a refusal (not 2xx) fails with its
  // HTTP status.
  boost::asio::awaitable<Result<NegotiateResponse>> NegotiateAsync();
  // Opens the WebSocket that `negotiated` names and completes the handshake.
  boost::asio::awaitable<Result<std::shared_ptr<HubLink>>> OpenAsync(NegotiateResponse negotiated);

 private:
  boost::asio::awaitable<HubHeaders> Headers();
  static boost::asio::awaitable<Result<void>> ReadHandshake(std::shared_ptr<HubLink> link);
  boost::asio::awaitable<void> AbortAt(std::shared_ptr<HubLink> link, Clock::SteadyTime deadline);

  boost::asio::any_io_executor executor_;
  const HubConnectionOptions& options_;
  const Shared<IAccessTokenProvider> access_tokens_;
  const Clock& clock_;
};

}  // namespace drav::signalr
