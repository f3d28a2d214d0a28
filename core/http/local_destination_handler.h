#pragma once

// Refuses to send anything to a local installation that was removed or cannot
// be determined, and follows redirects itself, hop by hop (at most 50),
// checking every target the same way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_handler.h"

namespace drav {

// The refusal text for a destination URL, or none when sending to it is
// allowed. Supplied by the configuration (local-destination rules with the
// local-installation root, the server URL and its refusal bound in).
using DestinationRefusal = std::function<std::optional<std::string>(std::string_view url)>;

inline constexpr int kMaxRedirectHops = 50;

class LocalDestinationHandler final : public DelegatingHandler {
 public:
  LocalDestinationHandler(DestinationRefusal refusal, bool follow_redirects)
      : refusal_(std::move(refusal)), follow_redirects_(follow_redirects) {}

  // A refused URL or redirect target never reaches the network: the answer is
  // a failure with the reason refused_destination and the refusal text. The
  // answer's request_url is the URL of the last request sent.
  boost::asio::awaitable<Result<HttpResponse>> SendAsync(HttpRequest request, CancelToken cancel) override;

  std::optional<Error> Check(std::optional<std::string_view> url) const;

  // The redirect target of `response`, or none: not a redirect status, no
  // Location, not http(s), or a step down from https to http.
  static std::optional<std::string> Next(const HttpRequest& request, const HttpResponse& response);
  // 300-302 turn POST into GET; 303 turns everything but GET and HEAD into GET.
  static bool ForcesGet(int status, std::string_view method);
  // The request for the next hop; "Authorization" is dropped when the target
  // is another origin.
  static HttpRequest NextHop(const HttpRequest& request, const std::string& target, bool force_get);
  // Same scheme, host and port.
  static bool SameOrigin(std::string_view a, std::string_view b);

 private:
  DestinationRefusal refusal_;
  bool follow_redirects_;
};

}  // namespace drav
