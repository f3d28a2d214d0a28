#pragma once

// The transport at the bottom of every handler chain: libcurl's multi
// interface driven by the Asio event loop (no thread per request). Connections
// are pooled and reused per transport; redirects are never followed here.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/http/http_handler.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace drav {

// The largest response body (after decompression) a transport keeps; a longer
// one fails the request with reason "too_large" instead of growing without
// bound.
inline constexpr size_t kMaxResponseBodyBytes = 64 * 1024 * 1024;

inline constexpr long kMaxAutomaticRedirects = 50;

struct TransportOptions {
  // Zero keeps libcurl's own connect time-out.
  std::chrono::milliseconds connect_timeout{0};
  // The whole exchange; the client default of 100 s.
  std::chrono::milliseconds request_timeout{100'000};
  // Sends Accept-Encoding for gzip, deflate and Brotli and decodes the body.
  bool decompress = true;
  // Pooled connections are not reused after this age; none: no limit.
  std::optional<std::chrono::seconds> pooled_connection_lifetime = std::chrono::minutes(2);
  bool use_proxy = true;
  // Follows up to kMaxAutomaticRedirects redirects itself. Only for clients
  // that send no secret: the server lanes leave this to their handlers.
  bool follow_redirects = false;
  size_t max_body_bytes = kMaxResponseBodyBytes;
};

// "The response body exceeds <limit> bytes."
std::string ResponseTooLargeMessage(size_t limit);

class CurlTransport final : public HttpHandler {
 public:
  CurlTransport(boost::asio::io_context& io, TransportOptions options);
  ~CurlTransport() override;

  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

  // Connections opened since construction (reuse keeps this low).
  int connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The transport of a client that must give up quickly on an unreachable host:
// platform defaults (redirects followed, nothing decompressed, no connection
// age limit) with a connect time-out of 1 s; `options` brings the client's
// own request time-out. Each call makes a new one.
inline constexpr std::chrono::milliseconds kFailFastConnectTimeout{1000};
std::shared_ptr<CurlTransport> FailFastConnectHandler(boost::asio::io_context& io, TransportOptions options = {});

}  // namespace drav
