#pragma once

// A handler chain: delegating request handlers over a transport, outermost
// first, and the named client that sends through it.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/http/http_message.h"

namespace drav {

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Sends the request and answers the final response, or a failure. A
  // cancelled `cancel` ends the send with a kCancelled failure.
  virtual boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) = 0;
};

// A handler that passes requests on to the next one of its chain.
class DelegatingHandler : public HttpHandler {
 public:
  void SetInner(std::shared_ptr<HttpHandler> inner) { inner_ = std::move(inner); }

 protected:
  boost::asio::awaitable<Result<HttpResponse>> SendInnerAsync(HttpRequest request, CancelToken cancel) {
    return inner_->SendAsync(std::move(request), std::move(cancel));
  }
  std::shared_ptr<HttpHandler> inner_;
};

// Sets each of its headers on every request that does not carry it already.
class DefaultHeadersHandler final : public DelegatingHandler {
 public:
  explicit DefaultHeadersHandler(std::vector<HttpHeaders::Field> headers) : headers_(std::move(headers)) {}
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

 private:
  std::vector<HttpHeaders::Field> headers_;
};

// Links `handlers` (outermost first) over `transport`; answers the outermost.
std::shared_ptr<HttpHandler> BuildChain(std::vector<std::shared_ptr<DelegatingHandler>> handlers,
                                        std::shared_ptr<HttpHandler> transport);

// A named client: a handler chain plus the conveniences callers use.
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(std::string name, std::shared_ptr<HttpHandler> chain) : name_(std::move(name)), chain_(std::move(chain)) {}

  const std::string& name() const { return name_; }
  bool valid() const { return chain_ != nullptr; }
  bool operator==(const HttpClient& other) const { return name_ == other.name_ && chain_ == other.chain_; }

  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) const {
    return chain_->SendAsync(std::move(request), std::move(cancel));
  }
  boost::asio::awaitable<Result<HttpResponse>> GetAsync(std::string url, CancelToken cancel) const;
  boost::asio::awaitable<Result<HttpResponse>> PostAsync(std::string url, std::string body, CancelToken cancel) const;
  // The same client with `headers` set on every request that does not carry
  // them already.
  HttpClient WithDefaultHeaders(std::vector<HttpHeaders::Field> headers) const;

 private:
  std::string name_;
  std::shared_ptr<HttpHandler> chain_;
};

}  // namespace drav
