/*
 * Fetches the evaluation catalog over HTTP with retries, checks the response's status and body,
 * and returns the parsed catalog or an error. Failures are also told to the observer, except
 * cancellation, which is only returned.
 */
#include "eval/eval_catalog_client.h"

#include <string>

#include "core/http/retry.h"

namespace drav {

boost::asio::awaitable<Result<EvalCatalogDto>> EvalCatalogClient::FetchAsync(std::string_view base_url,
                                                                             const HttpClient& http,
                                                                             IEvalObserver& observer,
                                                                             const Clock& clock, CancelToken cancel) {
  std::string url = std::string(base_url) + "/api/eval/catalog";
  Result<HttpResponse> response = co_await GetWithRetryAsync(http, std::move(url), clock, std::nullopt, cancel);
  if (!response) {
    // Both the token and the error are checked, so a request that failed for another reason after
    // the caller cancelled is not reported either.
    if (cancel.IsCancelled() || response.error().IsCancelled()) co_return response.error();
    observer.OnFailed("failed to load eval catalog: " + response.error().message);
    co_return response.error();
  }
  Result<EvalCatalogDto> catalog = CheckEvalCatalog(response->status, response->body);
  if (!catalog) observer.OnFailed(catalog.error().message);
  co_return catalog;
}

}  // namespace drav
