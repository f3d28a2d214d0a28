/*
 * Fetches a session's summary over HTTP and folds the result into one outcome value. The id is
 * first made canonical and checked, so an unusable one ends in an empty outcome before a request
 * goes out. Otherwise the encoded id goes into the URL, and a templated helper sends the request
 * and reads the body as the record on success or as the server's error otherwise.
 */
#include "core/canonical/work_context_client.h"

#include <utility>

#include "core/http/read_failures.h"
#include "core/http/url.h"
#include "core/recording/session_ids.h"

namespace drav {

namespace {

// A JSON null body is no record.
bool IsNullBody(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const size_t last = body.find_last_not_of(" \t\r\n");
  return body.substr(first, last - first + 1) == "null";
}

// The body as T; none when it cannot be read as one.
template <class T>
std::optional<T> ReadBody(std::string_view body) {
  if (IsNullBody(body)) return std::nullopt;
  Result<T> value = json::Read<T>(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

template <class T>
boost::asio::awaitable<Result<WorkContextOutcome<T>>> GetAsync(const HttpClient& client, std::string url,
                                                               CancelToken cancel) {
  Result<HttpResponse> response = co_await client.GetAsync(std::move(url), cancel);
  if (!response) {
    // The default outcome keeps status 0, which sets a failed read apart from an answer whose body
    // could not be parsed: that one keeps its real status, such as 200 with no body.
    if (HttpReadFailures::IsTransient(response.error(), cancel)) co_return WorkContextOutcome<T>{};
    co_return response.error();
  }
  WorkContextOutcome<T> outcome;
  outcome.status_code = response->status;
  if (IsSuccessStatus(response->status)) {
    outcome.body = ReadBody<T>(response->body);
  } else {
    outcome.error = ReadBody<WorkItemErrorDto>(response->body);
  }
  co_return outcome;
}

}  // namespace

std::optional<std::string> WorkContextIds::Validate(std::optional<std::string_view> id) {
  // Percent-encoding leaves dots alone, and as path segments "." and ".." could be folded away,
  // which would change the route.
  if (!id || id->empty() || *id == "." || *id == "..") return std::nullopt;
  return std::string(*id);
}

WorkContextClient::WorkContextClient(HttpClient client, std::string base_url)
    : client_(std::move(client)), base_url_(std::move(base_url)) {}

boost::asio::awaitable<Result<WorkContextOutcome<SessionSummaryDto>>> WorkContextClient::GetSessionSummaryAsync(
    std::string_view session_id, CancelToken cancel) const {
  const std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  const std::optional<std::string> valid =
      canonical ? WorkContextIds::Validate(*canonical) : std::optional<std::string>();
  if (!valid) co_return WorkContextOutcome<SessionSummaryDto>{};
  std::string url = base_url_ + std::string(kSessionSummaryRoute) + PercentEncode(*valid) + "/summary";
  co_return co_await GetAsync<SessionSummaryDto>(client_, std::move(url), std::move(cancel));
}

}  // namespace drav
