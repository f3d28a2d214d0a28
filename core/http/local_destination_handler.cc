#include "core/http/local_destination_handler.h"

#include "core/base/ascii_text.h"
#include "core/config/local_endpoints.h"
#include "core/config/server_uri.h"
#include "core/http/url.h"

namespace drav {

boost::asio::awaitable<Result<HttpResponse>> LocalDestinationHandler::SendAsync(HttpRequest request,
                                                                                CancelToken cancel) {
  if (auto refused = Check(request.url)) co_return std::move(*refused);
  Result<HttpResponse> response = co_await SendInnerAsync(request, cancel);
  for (int hops = 0; follow_redirects_ && hops < kMaxRedirectHops && response.has_value(); ++hops) {
    auto target = Next(request, *response);
    if (!target) break;
    if (auto refused = Check(*target)) co_return std::move(*refused);
    if (const ResendGuard* guard = request.Guard(); guard && !(*guard)()) break;
    request = NextHop(request, *target, ForcesGet(response->status, request.method));
    response = co_await SendInnerAsync(request, cancel);
  }
  if (response) response->request_url = request.url;
  co_return response;
}

std::optional<std::string> DestinationRules::RefusalFor(std::string_view url) const {
  return LocalDestination::Refusal(url, root, refused_server_url, refusal);
}

std::optional<Error> LocalDestinationHandler::Check(std::optional<std::string_view> url) const {
  if (!url) return std::nullopt;
  auto text = rules_.RefusalFor(*url);
  if (!text) return std::nullopt;
  return Error::Make(HttpReason::kRefusedDestination, std::move(*text));
}

std::optional<std::string> LocalDestinationHandler::Next(const HttpRequest& request, const HttpResponse& response) {
  switch (response.status) {
    case 300: case 301: case 302: case 303: case 307: case 308:
      break;
    default:
      return std::nullopt;
  }
  auto location = response.headers.Get("Location");
  if (!location || request.url.empty()) return std::nullopt;
  auto target = ResolveUrl(request.url, *location);
  if (!target) return std::nullopt;
  auto from = ServerUri::Parse(request.url);
  auto to = ServerUri::Parse(*target);
  if (!from || !to || (to->scheme != "http" && to->scheme != "https")) return std::nullopt;
  if (from->scheme == "https" && to->scheme == "http") return std::nullopt;
  return target;
}

bool LocalDestinationHandler::ForcesGet(int status, std::string_view method) {
  switch (status) {
    case 300: case 301: case 302:
      return EqualsIgnoreAsciiCase(method, "POST");
    case 303:
      return !EqualsIgnoreAsciiCase(method, "GET") && !EqualsIgnoreAsciiCase(method, "HEAD");
    default:
      return false;
  }
}

HttpRequest LocalDestinationHandler::NextHop(const HttpRequest& request, const std::string& target, bool force_get) {
  HttpRequest next = request;
  next.url = target;
  if (force_get) {
    next.method = "GET";
    next.body.reset();
    next.headers.Remove("Transfer-Encoding");
    next.headers.Remove("Content-Type");
    next.headers.Remove("Content-Length");
  }
  if (!SameOrigin(request.url, target)) next.headers.Remove("Authorization");
  return next;
}

bool LocalDestinationHandler::SameOrigin(std::string_view a, std::string_view b) {
  auto x = ServerUri::Parse(a);
  auto y = ServerUri::Parse(b);
  return x && y && x->scheme == y->scheme && EqualsIgnoreAsciiCase(x->host, y->host) &&
         x->EffectivePort() == y->EffectivePort();
}

}  // namespace drav
