/*
 * Sends one GET below a session's evidence URL and folds what happens into a status and a text.
 * GetAsync has Url build the address, checks it, awaits the shared client and then sorts the
 * outcome, so that a caller sees an error only for its own cancellation or an unusable address.
 */
#include "eval/evidence_read_client.h"

#include "core/base/url_mask.h"
#include "core/http/url.h"

namespace drav {

inline constexpr std::string_view kEvidenceReadTimedOut = "the request timed out";

EvidenceReadClient::EvidenceReadClient(const HttpClient& http, std::string server_url, std::string session_id)
    : http_(http), server_url_(std::move(server_url)), session_id_(std::move(session_id)) {}

std::string EvidenceReadClient::Url(std::string_view route, const Query& query) const {
  std::string url = EvidenceSessionUrl(server_url_, session_id_);
  url += '/';
  url += route;
  url += '?';
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) url += '&';
    url += query[i].first;
    url += '=';
    url += PercentEncode(query[i].second);
  }
  return url;
}

boost::asio::awaitable<Result<EvidenceHttpResult>> EvidenceReadClient::GetAsync(std::string_view route,
                                                                                const Query& query,
                                                                                CancelToken cancel) const {
  std::string url = Url(route, query);
  if (!AbsoluteUrlHostPort(url)) {
    co_return Error::Make(ErrorReason::kArgument,
                          "the evidence read URL is not an absolute URL: " + MaskUrlForLog(url));
  }
  Result<HttpResponse> response = co_await http_.GetAsync(url, cancel);
  if (response) co_return EvidenceHttpResult{response->status, std::move(response->body)};
  // The caller's token is asked first: a cancelled error without it is taken as the client's
  // time-out, and in the other order a cancelled run would pass for a failed read with status 0.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (response.error().IsCancelled()) co_return EvidenceHttpResult{0, std::string(kEvidenceReadTimedOut)};
  co_return EvidenceHttpResult{0, EvidenceFailureText(response.error(), url)};
}

}  // namespace drav
