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

// The agent-run events' refused bearers: logged only.
class LoggedBearerRefusals final : public IBearerRejectionSink {
 public:
  explicit LoggedBearerRefusals(Logger logger) : logger_(std::move(logger)) {}
  void BearerRejected(const std::string& report) override { logger_.Log(kLogBearerRefused, report); }

 private:
  const Logger logger_;
};

}  // namespace

// The hub link's refused bearers: logged, the bearer renewed at the next
// ask, and counted against the credential health.
class HubLinkCredentials::RefusalSink final : public IBearerRejectionSink {
 public:
  explicit RefusalSink(std::shared_ptr<HubLinkCredentials> credentials) : credentials_(std::move(credentials)) {}
  void BearerRejected(const std::string& report) override {
    credentials_->logger_.Log(kLogBearerRefused, report);
    credentials_->bearer_->Refused();
    credentials_->health_.ObserveRejection();
  }

 private:
  const std::shared_ptr<HubLinkCredentials> credentials_;
};

HubLinkCredentials::HubLinkCredentials(const DaemonConfig& config, const Clock& clock, Logger logger,
                                       Shared<DaemonStatusNotifier> status, Shared<ICredentialSource> source)
    : config_(config),
      clock_(clock),
      logger_(logger),
      status_(std::move(status)),
      health_(*status_),
      source_(MakeShared<ObservedCredentialSource>(std::move(source), health_)),
      bearer_(MakeShared<RenewingHubBearer>(source_)),
      sign_in_(config.hub.server_url, std::move(logger)) {}

// The hub link's bearer, resolved through the watched source.
class HubLinkCredentials::WatchedTokens final : public signalr::IAccessTokenProvider {
 public:
  explicit WatchedTokens(std::shared_ptr<HubLinkCredentials> credentials) : credentials_(std::move(credentials)) {}
  asio::awaitable<std::optional<std::string>> TokenAsync() override {
    Result<CredentialState> state = co_await credentials_->bearer_->ResolveAsync();
    if (!state) co_return std::nullopt;
    // The first identity handed out while a connection is negotiated is the
    // one it is committed with.
    credentials_->sign_in_.OfferPending(HubIdentity::Of(*state));
    if (state->bearer) {
      credentials_->sign_in_.ClearProblem();
    } else {
      credentials_->sign_in_.LogSignInUnavailable(*state);
    }
    co_return state->bearer;
  }

 private:
  const std::shared_ptr<HubLinkCredentials> credentials_;
};

Shared<signalr::IAccessTokenProvider> HubLinkCredentials::WatchedTokenProvider() {
  return MakeShared<WatchedTokens>(shared_from_this());
}

Shared<IBearerRejectionSink> HubLinkCredentials::BearerRefusalSink() {
  return MakeShared<RefusalSink>(shared_from_this());
}

HttpClient HubLinkCredentials::AgentRunEventClient(const HttpClient& inner) const {
  return HttpClient(inner.name(), DaemonHub::Guarded(config_, std::make_shared<RunEventClientHandler>(inner), clock_,
                                                     MakeShared<LoggedBearerRefusals>(logger_)));
}

bool HubLinkCredentials::CommitNegotiatedIdentity() {
  health_.Reset();
  return sign_in_.Commit();
}

}  // namespace drav
