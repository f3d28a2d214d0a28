#include "daemon/hub/hub_link_credentials.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_handler.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/daemon_hub.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// A named client as the innermost handler of another chain.
class RunEventClientHandler final : public HttpHandler {
 public:
  explicit RunEventClientHandler(HttpClient client) : client_(std::move(client)) {}
  asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override {
    return client_.SendAsync(std::move(request), std::move(cancel));
  }

 private:
  HttpClient client_;
};

}  // namespace

HubLinkCredentials::HubLinkCredentials(const DaemonConfig& config, const Clock& clock, Logger logger,
                                       Shared<DaemonStatusNotifier> status, std::shared_ptr<ICredentialSource> source)
    : config_(config),
      clock_(clock),
      logger_(logger),
      status_(std::move(status)),
      health_(*status_),
      sign_in_(config.hub.server_url, std::move(logger)) {
  if (source) {
    source_ = std::make_shared<ObservedCredentialSource>(std::move(source), health_);
    bearer_ = std::make_shared<RenewingHubBearer>(source_);
  }
}

TokenProvider HubLinkCredentials::WatchedTokenProvider() {
  if (!source_) return {};
  return [credentials = shared_from_this()]() -> asio::awaitable<std::optional<std::string>> {
    Result<CredentialState> state = co_await credentials->bearer_->ResolveAsync();
    if (!state) co_return std::nullopt;
    // The first identity handed out while a connection is negotiated is the
    // one it is committed with.
    credentials->sign_in_.OfferPending(HubIdentity::Of(*state));
    if (state->bearer) {
      credentials->sign_in_.ClearProblem();
    } else {
      credentials->sign_in_.LogSignInUnavailable(*state);
    }
    co_return state->bearer;
  };
}

ReportSink HubLinkCredentials::BearerRefusalSink() {
  if (!source_) return {};
  return [credentials = shared_from_this()](const std::string& report) {
    credentials->logger_.Log(kLogBearerRefused, report);
    credentials->bearer_->Refused();
    credentials->health_.ObserveRejection();
  };
}

HttpClient HubLinkCredentials::AgentRunEventClient(const HttpClient& inner) const {
  return HttpClient(inner.name(), DaemonHub::Guarded(config_, std::make_shared<RunEventClientHandler>(inner), clock_,
                                                     [logger = logger_](const std::string& report) {
                                                       logger.Log(kLogBearerRefused, report);
                                                     }));
}

bool HubLinkCredentials::CommitNegotiatedIdentity() {
  health_.Reset();
  return sign_in_.Commit();
}

}  // namespace drav
