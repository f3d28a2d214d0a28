#include "core/http/http_handler.h"

namespace drav {

std::shared_ptr<HttpHandler> BuildChain(std::vector<std::shared_ptr<DelegatingHandler>> handlers,
                                        std::shared_ptr<HttpHandler> transport) {
  std::shared_ptr<HttpHandler> next = std::move(transport);
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    (*it)->SetInner(std::move(next));
    next = *it;
  }
  return next;
}

boost::asio::awaitable<Result<HttpResponse>> DefaultHeadersHandler::SendAsync(HttpRequest request,
                                                                           CancelToken cancel) {
  for (const auto& [name, value] : headers_) {
    if (!request.headers.Contains(name)) request.headers.Add(name, value);
  }
  co_return co_await SendInnerAsync(std::move(request), std::move(cancel));
}

HttpClient HttpClient::WithDefaultHeaders(std::vector<HttpHeaders::Field> headers) const {
  auto handler = std::make_shared<DefaultHeadersHandler>(std::move(headers));
  handler->SetInner(chain_);
  return HttpClient(name_, std::move(handler));
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::GetAsync(std::string url, CancelToken cancel) const {
  HttpRequest request;
  request.url = std::move(url);
  return SendAsync(std::move(request), std::move(cancel));
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::PostAsync(std::string url, std::string body,
                                                                   CancelToken cancel) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return SendAsync(std::move(request), std::move(cancel));
}

}  // namespace drav
