/*
 * Assembles a hub connection from the daemon's configuration and puts its traffic behind two
 * guards. A request first meets the destination rules, which can end it with an error before the
 * inner transport is called. If it goes through and the server answers 401, the bearer it carried
 * is reported to the sink, and the caller still gets the original result. The connection's events
 * also drive a shared flag that the quieting logger reads, so they are hooked up before the
 * connection is handed out.
 */
#include "daemon/hub/daemon_hub.h"

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "core/config/local_endpoints.h"
#include "core/http/local_destination_handler.h"
#include "core/http/observation_header_handler.h"
#include "core/signalr/hub_url.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/logged_retry_policy.h"
#include "daemon/hub/reconnect_quiet_logger_factory.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using signalr::HubHeaders;

// The name is a view, so it has to point at storage that lives as long as the table; the string
// literals below do.
struct UiBroadcast {
  std::string_view method;
  size_t arg_count;
};

// The size is written out and must follow the rows: a twelfth row does not compile until it is
// raised, while a removed row would leave an entry with an empty name and count 0.
constexpr std::array<UiBroadcast, 11> kUiBroadcasts = {{
    {"AgentInstancesChanged", 0},
    {"DaemonsChanged", 0},
    {"WelcomeStateChanged", 0},
    {"DaemonAccountsChanged", 0},
    {"ActiveSessionAdded", 1},
    {"ActiveSessionChanged", 1},
    {"ActiveSessionRemoved", 1},
    {"SessionDeleted", 1},
    {"LaunchFailed", 2},
    {"PermissionResponded", 2},
    {"PermissionRequested", 5},
}};

// The hub transport and the HTTP chain both take their rules from here, so the two judge a
// destination by the same three values.
DestinationRules RefusalOf(const DaemonConfig& config) {
  // Computed once: the refusal does not change while the hub lives.
  return DestinationRules{config.paths.local_root, std::optional<std::string>(config.hub.server_url),
                          config.DestinationRefusal()};
}

// The result is a view into `headers` and must not outlive them. "Bearer abc" gives "abc", and
// "Bearer " alone gives an empty view, not none. The header name and the scheme are compared with
// case, and an Authorization header of another scheme is passed over.
std::optional<std::string_view> BearerOf(const HubHeaders& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  for (const auto& [name, value] : headers) {
    if (name == "Authorization" && std::string_view(value).starts_with(kScheme)) {
      return std::string_view(value).substr(kScheme.size());
    }
  }
  return std::nullopt;
}

// The hub client's transport behind the same guards as the hub's HTTP chain:
// no byte to a refused destination, and one report line per refused bearer.
class GuardedHubTransport final : public signalr::HubTransport {
 public:
  // The clock is kept by reference and must outlive the transport, which the connection's options
  // hold through a shared pointer.
  GuardedHubTransport(std::shared_ptr<signalr::HubTransport> inner, DestinationRules refusal, const Clock& clock,
                      Shared<IBearerRejectionSink> on_bearer_rejected)
      : inner_(std::move(inner)), refusal_(std::move(refusal)), clock_(clock), sink_(std::move(on_bearer_rejected)) {}

  asio::awaitable<Result<signalr::HubHttpResponse>> PostAsync(std::string url, HubHeaders headers,
                                                                  std::chrono::milliseconds timeout) override {
    if (std::optional<std::string> refused = refusal_.RefusalFor(url)) co_return Refused(std::move(*refused));
    // `url` and `headers` are copied into the inner call, not moved, because the report reads them
    // after the await.
    Result<signalr::HubHttpResponse> response = co_await inner_->PostAsync(url, headers, timeout);
    // Here a 401 is a successful result with a status, so it is looked for in the response; a
    // transport failure has no response and is not reported.
    if (response && response->status == 401) Report("POST", url, headers);
    co_return response;
  }

  asio::awaitable<Result<std::unique_ptr<signalr::HubSocket>>> OpenWebSocketAsync(
      std::string url, HubHeaders headers, std::chrono::milliseconds timeout) override {
    if (std::optional<std::string> refused = refusal_.RefusalFor(url)) co_return Refused(std::move(*refused));
    Result<std::unique_ptr<signalr::HubSocket>> socket = co_await inner_->OpenWebSocketAsync(url, headers, timeout);
    // A refused handshake comes back as an error, so the status is read from there. The method is
    // "GET" because a WebSocket opens with a GET request.
    if (!socket && socket.error().http_status == 401) Report("GET", url, headers);
    co_return socket;
  }

 private:
  // A refusal takes the form of a transport error, so callers handle it on the same path as any
  // other failed call.
  static Error Refused(std::string text) { return Error::Make(signalr::HubReason::kTransport, std::move(text)); }

  // With no bearer in the headers the report is still made, with none in its place.
  void Report(std::string_view method, std::string_view url, const HubHeaders& headers) const {
    sink_->BearerRejected(BearerRejection::Describe(method, url, std::nullopt, BearerOf(headers), clock_.UtcNow()));
  }

  std::shared_ptr<signalr::HubTransport> inner_;
  DestinationRules refusal_;
  const Clock& clock_;
  const Shared<IBearerRejectionSink> sink_;
};

// The shared helper fills a map, so each name occurs once and the headers come out sorted by name.
HubHeaders ObservationHeaders(bool update_check_off) {
  std::map<std::string, std::string> headers;
  AddObservationHeaders(headers, update_check_off);
  return HubHeaders(headers.begin(), headers.end());
}

}  // namespace

std::string DaemonHub::Endpoint(std::string_view server_url) { return signalr::HubEndpoint(server_url, kDaemonHubPath); }

std::unique_ptr<signalr::HubConnection> DaemonHub::Build(asio::any_io_executor executor, const DaemonConfig& config,
                                                         Shared<signalr::IAccessTokenProvider> access_tokens,
                                                         Shared<IBearerRejectionSink> on_bearer_rejected,
                                                         const Clock& clock,
                                                         std::shared_ptr<signalr::HubTransport> transport) {
  signalr::HubConnectionOptions options;
  options.url = Endpoint(config.hub.server_url);
  options.headers = ObservationHeaders(config.UpdateCheckOff());
  options.transport = std::make_shared<GuardedHubTransport>(
      transport ? std::move(transport) : signalr::MakeBeastHubTransport(), RefusalOf(config), clock,
      std::move(on_bearer_rejected));
  // Its own category, so that the reconnect lines are never quieted.
  options.reconnect_policy = std::make_shared<LoggedRetryPolicy>(
      HubRetryPolicy(), LoggerFactory::Instance().CreateLogger("drav.Hub.DaemonHub"));
  options.keep_alive_interval = kDaemonHubKeepAlive;
  // The hub client's own lines are demoted while the connection is down: the
  // reconnect lines above already say what happens. The loggers read a
  // flag the connection's events keep, never the connection itself: the
  // connection's tasks may still log after the HubConnection is gone.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  ReconnectQuietLoggerFactory quiet(LoggerFactory::Instance(), connected);
  // The right-hand side runs first: it reads the category of the options' default logger before
  // that logger is replaced, so the quieted one keeps the same category.
  options.logger = quiet.CreateLogger(options.logger.category()).AsLogger();
  auto hub = std::make_unique<signalr::HubConnection>(std::move(executor), std::move(options), std::move(access_tokens),
                                                      clock);
  // Each handler holds its own share of the flag, which therefore lives as long as any of them. It
  // starts false, so the first connection attempt counts as down too. The hub has not been started
  // yet, so no event can come before its handler.
  hub->OnConnected([connected](const std::string&) { connected->store(true); });
  hub->OnReconnecting([connected](const std::optional<Error>&) { connected->store(false); });
  hub->OnClosed([connected](const std::optional<Error>&) { connected->store(false); });
  return hub;
}

std::shared_ptr<HttpHandler> DaemonHub::Guarded(const DaemonConfig& config, std::shared_ptr<HttpHandler> inner,
                                                const Clock& clock, Shared<IBearerRejectionSink> on_bearer_rejected) {
  // The order matters: with the destination check outermost, a request it refuses does not get as
  // far as the report handler or `inner`.
  return BuildChain({std::make_shared<LocalDestinationHandler>(RefusalOf(config), /*follow_redirects=*/false),
                     std::make_shared<BearerRejectionReportHandler>(clock, std::move(on_bearer_rejected))},
                    NoRedirects(std::move(inner)));
}

std::shared_ptr<HttpHandler> DaemonHub::NoRedirects(std::shared_ptr<HttpHandler> handler) { return handler; }

void DaemonHub::IgnoreUiBroadcasts(signalr::HubConnection& hub) {
  for (const UiBroadcast& broadcast : kUiBroadcasts) {
    // The handler drops its arguments unread; the count only tells the hub client the shape of the
    // message.
    hub.On(std::string(broadcast.method), broadcast.arg_count, [](signalr::HubArguments) {});
  }
}

}  // namespace drav
