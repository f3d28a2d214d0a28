#pragma once

// The hand-off takeover's server side as the daemon has it: the lease
// methods over the control hub's relay client, and the takeover engine's
// background client of the daemon's server.

#include <memory>
#include <string>

#include "core/base/shared.h"
#include "core/http/brindaval_server.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"

namespace drav {

class RelayClient;

class RelayLeaseHub final : public IHandoffLeaseHub {
 public:
  explicit RelayLeaseHub(std::shared_ptr<RelayClient> relays) : relays_(std::move(relays)) {}
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginHandoffTakeoverAsync(std::string source_session_id,
                                                                              std::string successor_session_id,
                                                                              CancelToken cancel) override;
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginSourceResumeAsync(std::string source_session_id,
                                                                            CancelToken cancel) override;
  boost::asio::awaitable<Result<bool>> RenewHandoffTakeoverAsync(std::string token, CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> EndHandoffTakeoverAsync(std::string token) override;

 private:
  std::shared_ptr<RelayClient> relays_;
};

class BackgroundTakeoverServer final : public ITakeoverServer {
 public:
  BackgroundTakeoverServer(Shared<IBrindavalHttpClient> http, std::string server_url);
  HttpClient Client() override { return http_->ForBackground(); }
  std::string BaseUrl() const override { return base_url_; }

 private:
  Shared<IBrindavalHttpClient> http_;
  std::string base_url_;
};

}  // namespace drav
