#pragma once

// Builds the daemon's hub connections (the control hub and the recording
// hub) against "<server URL>/hubs/sessions": the guarded transport, the
// observation headers, the bearer, the logged reconnect ladder and a 7 s
// keep-alive. The connection comes back configured but not started.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/http/bearer_rejection_report.h"
#include "core/http/http_handler.h"
#include "core/http/websocket_opener.h"
#include "core/async/clock.h"
#include "core/signalr/hub_connection.h"

namespace drav {

class DaemonConfig;

inline constexpr std::string_view kDaemonHubPath = "/hubs/sessions";
inline constexpr std::chrono::milliseconds kDaemonHubKeepAlive{7000};

struct DaemonHub {
  // The server URL without its trailing "/" characters, then "/hubs/sessions".
  static std::string Endpoint(std::string_view server_url);

  // `transport` defaults to the Beast transport; either way it is guarded by
  // the local-destination check and the refused-bearer report.
  static std::unique_ptr<signalr::HubConnection> Build(boost::asio::any_io_executor executor,
                                                       const DaemonConfig& config,
                                                       Shared<signalr::IAccessTokenProvider> access_tokens,
                                                       Shared<IBearerRejectionSink> on_bearer_rejected,
                                                       const Clock& clock,
                                                       std::shared_ptr<signalr::HubTransport> transport = nullptr);

  // The HTTP chain of the hub's requests, outermost first: the
  // local-destination check, the refused-bearer report, then `inner`
  // without automatic redirects.
  static std::shared_ptr<HttpHandler> Guarded(const DaemonConfig& config, std::shared_ptr<HttpHandler> inner,
                                              const Clock& clock, Shared<IBearerRejectionSink> on_bearer_rejected);

  // `handler` with automatic redirects off. Our transports never follow
  // redirects themselves (the local-destination check does it hop by hop
  // where it is asked to), so the handler is returned as it is.
  static std::shared_ptr<HttpHandler> NoRedirects(std::shared_ptr<HttpHandler> handler);

  // Consumes the server's user-interface broadcasts without effect.
  static void IgnoreUiBroadcasts(signalr::HubConnection& hub);
};

}  // namespace drav
