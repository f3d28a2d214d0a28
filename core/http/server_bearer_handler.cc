#include "core/http/server_bearer_handler.h"

#include "core/http/local_destination_handler.h"

namespace drav {

boost::asio::awaitable<Result<HttpResponse>> ServerBearerHandler::SendAsync(HttpRequest request, CancelToken cancel) {
  if (LocalDestinationHandler::SameOrigin(request.url, server_url_)) {
    Result<CredentialState> state = co_await credentials_->ResolveAsync(cancel);
    if (!state) co_return state.error();
    if (state->bearer) request.headers.Set("Authorization", "Bearer " + *state->bearer);
  } else {
    request.headers.Remove("Authorization");
  }
  co_return co_await SendInnerAsync(std::move(request), std::move(cancel));
}

}  // namespace drav
