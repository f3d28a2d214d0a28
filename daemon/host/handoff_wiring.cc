#include "daemon/host/handoff_wiring.h"

#include "daemon/hub/relay_client.h"

namespace drav {

boost::asio::awaitable<Result<HandoffBeginResult>> RelayLeaseHub::BeginHandoffTakeoverAsync(
    std::string source_session_id, std::string successor_session_id, CancelToken cancel) {
  return relays_->BeginHandoffTakeoverAsync(std::move(source_session_id), std::move(successor_session_id),
                                            std::move(cancel));
}

boost::asio::awaitable<Result<HandoffBeginResult>> RelayLeaseHub::BeginSourceResumeAsync(std::string source_session_id,
                                                                                         CancelToken cancel) {
  return relays_->BeginSourceResumeAsync(std::move(source_session_id), std::move(cancel));
}

boost::asio::awaitable<Result<bool>> RelayLeaseHub::RenewHandoffTakeoverAsync(std::string token, CancelToken cancel) {
  return relays_->RenewHandoffTakeoverAsync(std::move(token), std::move(cancel));
}

boost::asio::awaitable<Result<void>> RelayLeaseHub::EndHandoffTakeoverAsync(std::string token) {
  return relays_->EndHandoffTakeoverAsync(std::move(token));
}

BackgroundTakeoverServer::BackgroundTakeoverServer(Shared<IBrindavalHttpClient> http, std::string server_url)
    : http_(std::move(http)), base_url_(std::move(server_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

}  // namespace drav
