#include "core/http/unauthorized_recovery_handler.h"

#include <boost/asio/this_coro.hpp>

#include "core/http/local_destination_handler.h"

namespace drav {

UnauthorizedRecoveryHandler::UnauthorizedRecoveryHandler(Shared<ICredentialSource> credentials, std::string server_url,
                                                         bool recover_on_unauthorized)
    : credentials_(std::move(credentials)), server_url_(std::move(server_url)), recover_(recover_on_unauthorized) {}

boost::asio::awaitable<Result<HttpResponse>> UnauthorizedRecoveryHandler::SendAsync(HttpRequest request,
                                                                                   CancelToken cancel) {
  if (server_url_.empty() || !LocalDestinationHandler::SameOrigin(request.url, server_url_)) {
    request.headers.Remove("Authorization");
    co_return co_await SendInnerAsync(std::move(request), std::move(cancel));
  }
  std::optional<std::string> bearer;
  {
    std::lock_guard lock(state_->mutex);
    bearer = state_->bearer;
  }
  if (!bearer) {
    Resolution seeded = co_await SeedAsync(cancel);
    if (!seeded) co_return seeded.error();
    bearer = std::move(*seeded);
  }
  if (bearer) request.headers.Set("Authorization", "Bearer " + *bearer);
  Result<HttpResponse> response = co_await SendInnerAsync(request, cancel);
  if (!response || response->status != 401 || !recover_) co_return response;
  if (!bearer) {
    // Nothing was sent: the next request resolves credentials again.
    std::lock_guard lock(state_->mutex);
    state_->resolution.reset();
  }
  if (!CanResend(request)) co_return response;
  Result<CredentialState> rotated = co_await credentials_->RotateAsync(bearer, cancel);
  if (!rotated) co_return rotated.error();
  if (!rotated->bearer) co_return response;
  {
    std::lock_guard lock(state_->mutex);
    state_->bearer = rotated->bearer;
  }
  if (const ResendGuard* guard = request.Guard(); guard && !(*guard)()) co_return response;
  request.headers.Set("Authorization", "Bearer " + *rotated->bearer);
  co_return co_await SendInnerAsync(std::move(request), std::move(cancel));
}

boost::asio::awaitable<UnauthorizedRecoveryHandler::Resolution> UnauthorizedRecoveryHandler::SeedAsync(
    CancelToken cancel) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<SharedResult<Resolution>> shared;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->resolution) {
      // Not bound to this caller's cancellation: the others wait for it too.
      state_->resolution = SharedResult<Resolution>::Start(executor, ResolveOnceAsync(credentials_, state_));
    }
    shared = state_->resolution;
  }
  std::optional<Resolution> outcome;
  try {
    outcome = co_await shared->Await(cancel);
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    if (state_->resolution == shared) state_->resolution.reset();
    throw;
  }
  if (!outcome) co_return Error::Cancelled();
  if (!*outcome) {
    // A failed resolution is tried again by the next request.
    std::lock_guard lock(state_->mutex);
    if (state_->resolution == shared) state_->resolution.reset();
  }
  co_return std::move(*outcome);
}

boost::asio::awaitable<UnauthorizedRecoveryHandler::Resolution> UnauthorizedRecoveryHandler::ResolveOnceAsync(
    Shared<ICredentialSource> credentials, std::shared_ptr<State> state) {
  Result<CredentialState> resolved = co_await credentials->ResolveAsync({});
  if (!resolved) co_return resolved.error();
  if (!resolved->bearer) co_return std::optional<std::string>();
  std::lock_guard lock(state->mutex);
  if (!state->bearer) state->bearer = resolved->bearer;
  co_return state->bearer;
}

}  // namespace drav
