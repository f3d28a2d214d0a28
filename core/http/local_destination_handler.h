#pragma once

// Refuses to send anything to a local installation that was removed or cannot
// be determined, and follows redirects itself, hop by hop (at most 50),
// checking every target the same way.

#include <optional>
#include <string>
#include <string_view>

#include "core/config/local_state.h"
#include "core/http/http_handler.h"

namespace drav {

// Where sending is refused, from the configuration: with `root`, loopback
// targets classified against its registry; without one, the origin of
// `refused_server_url` with the text `refusal`. Empty refuses nothing.
struct DestinationRules {
  std::optional<LocalRoot> root;
  std::optional<std::string> refused_server_url;
  std::optional<std::string> refusal;

  // The refusal text for a destination URL, or none when sending to it is
  // allowed (LocalDestination::Refusal).
  std::optional<std::string> RefusalFor(std::string_view url) const;
};

inline constexpr int kMaxRedirectHops = 50;

class LocalDestinationHandler final : public DelegatingHandler {
 public:
  LocalDestinationHandler(DestinationRules rules, bool follow_redirects)
      : rules_(std::move(rules)), follow_redirects_(follow_redirects) {}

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
  DestinationRules rules_;
  bool follow_redirects_;
};

}  // namespace drav
