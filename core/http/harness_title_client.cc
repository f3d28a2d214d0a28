#include "core/http/harness_title_client.h"

#include <utility>

#include "core/base/utf8.h"
#include "core/contracts/harness_title_hook.h"
#include "core/http/retry.h"
#include "core/json/codec.h"

namespace drav {
namespace {

// The "error" member of a refusal body, when it is a string.
struct ErrorCodeBody {
  std::optional<std::string> error;
  static constexpr auto kJson = json::Record("ErrorCodeBody", json::Member("error", &ErrorCodeBody::error));
};

// The older route takes the session and the title only.
struct LegacyTitleBody {
  std::string session_id;
  std::string title;
  static constexpr auto kJson =
      json::Record("LegacyTitleBody", json::Member("session_id", &LegacyTitleBody::session_id),
                   json::Member("title", &LegacyTitleBody::title));
};

}  // namespace
}  // namespace drav

DRAV_JSON_INSTANTIATE(ErrorCodeBody)
DRAV_JSON_INSTANTIATE(LegacyTitleBody)

namespace drav {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr std::string_view kHarnessTitleRoute = "/hooks/harness-title";
constexpr std::string_view kSetTitleRoute = "/hooks/set-title";
constexpr std::string_view kSessionNotFoundCode = "session_not_found";
// The probe: an empty session looked up by the current route.
constexpr std::string_view kHarnessTitleProbe = R"({"session_id":"","title":""})";

bool IsTitleRefusal(int status) { return status == 400 || status == 403 || status == 422; }

// A body that is not a JSON object, or whose "error" is not a string, has
// no code.
std::optional<std::string> TitleErrorCode(std::string_view body) {
  auto parsed = json::Read<ErrorCodeBody>(body);
  if (!parsed) return std::nullopt;
  return std::move(parsed->error);
}

bool IsTitleSessionNotFound(const HttpResponse& response) {
  return response.status == 404 && TitleErrorCode(response.body) == kSessionNotFoundCode;
}

// A failed post: the caller's cancellation escapes, anything else is folded.
template <class T>
Result<T> FoldedTitleFailure(const CancelToken& cancel, T folded) {
  if (cancel.IsCancelled()) return Error::Cancelled();
  return folded;
}

asio::awaitable<Result<HttpResponse>> PostTitle(const HttpClient& client, const Clock& clock, std::string url,
                                                std::string body, milliseconds budget, CancelToken cancel,
                                                bool retry_on_status) {
  return PostWithRetryAsync(client, std::move(url), std::move(body), clock, budget, std::move(cancel),
                            retry_on_status, {}, kJsonContentType);
}

}  // namespace

bool HarnessTitlePost::operator==(const HarnessTitlePost& other) const {
  if (title != other.title || kind != other.kind) return false;
  if (changed_at.has_value() != other.changed_at.has_value()) return false;
  return !changed_at || changed_at->utc_ticks == other.changed_at->utc_ticks;
}

std::string HarnessTitleClient::ClampUtf16(std::string_view text, size_t limit) {
  const std::string valid = json::ToValidUtf8(text);
  const auto* begin = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = begin + valid.size();
  const auto* p = begin;
  size_t units = 0;
  while (p < end) {
    const size_t length = json::Utf8SequenceLength(p, end);
    // Four UTF-8 bytes are a code point outside the Basic Multilingual
    // Plane: a surrogate pair, kept whole or not at all.
    const size_t width = length == 4 ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    p += length;
  }
  return valid.substr(0, static_cast<size_t>(p - begin));
}

asio::awaitable<Result<HarnessTitleOutcome>> HarnessTitleClient::PostAsync(
    const HttpClient& client, const Clock& clock, std::string base_url, std::string session_id, HarnessTitlePost post,
    CancelToken cancel, std::optional<milliseconds> budget, bool retry_on_status) {
  HarnessTitleHook hook{std::move(session_id), ClampUtf16(post.title, kHarnessTitleLimit),
                        post.kind == HarnessTitleKind::kRename ? "rename" : "auto", std::nullopt};
  if (post.changed_at) hook.changed_at = json::DateTimeOffset{post.changed_at->utc_ticks, 0};
  auto body = json::Write(hook);
  if (!body) co_return FoldedTitleFailure(cancel, HarnessTitleOutcome::kFailed);
  auto sent = co_await PostTitle(client, clock, base_url + std::string(kHarnessTitleRoute), std::move(*body),
                                 budget.value_or(kDefaultHarnessTitleBudget), cancel, retry_on_status);
  if (!sent) co_return FoldedTitleFailure(cancel, HarnessTitleOutcome::kFailed);
  if (IsSuccessStatus(sent->status)) co_return HarnessTitleOutcome::kPosted;
  if (sent->status == 404) {
    co_return IsTitleSessionNotFound(*sent) ? HarnessTitleOutcome::kSessionNotFound
                                            : HarnessTitleOutcome::kRouteMissing;
  }
  if (IsTitleRefusal(sent->status)) co_return HarnessTitleOutcome::kRefused;
  co_return HarnessTitleOutcome::kFailed;
}

asio::awaitable<Result<HarnessTitleOutcome>> HarnessTitleClient::PostOrFallBackAsync(
    const HttpClient& client, const Clock& clock, std::string base_url, std::string session_id,
    HarnessTitlePost post, CancelToken cancel, std::optional<milliseconds> budget, bool retry_on_status) {
  const milliseconds effective = budget.value_or(kDefaultHarnessTitleBudget);
  const auto start = clock.SteadyNow();
  auto outcome = co_await PostAsync(client, clock, base_url, session_id, post, cancel, effective, retry_on_status);
  if (!outcome || *outcome != HarnessTitleOutcome::kRouteMissing) co_return outcome;

  const milliseconds remaining = effective - std::chrono::duration_cast<milliseconds>(clock.SteadyNow() - start);
  if (remaining <= milliseconds::zero()) co_return HarnessTitleOutcome::kFailed;

  auto body = json::Write(LegacyTitleBody{std::move(session_id), ClampUtf16(post.title, kLegacyHarnessTitleLimit)});
  if (!body) co_return HarnessTitleOutcome::kFailed;
  auto sent = co_await PostTitle(client, clock, base_url + std::string(kSetTitleRoute), std::move(*body), remaining,
                                 cancel, retry_on_status);
  if (!sent) co_return FoldedTitleFailure(cancel, HarnessTitleOutcome::kFailed);
  if (IsSuccessStatus(sent->status)) co_return HarnessTitleOutcome::kPostedToLegacyRoute;
  if (sent->status == 400 || sent->status == 403) co_return HarnessTitleOutcome::kRefused;
  co_return HarnessTitleOutcome::kFailed;
}

asio::awaitable<Result<std::optional<bool>>> HarnessTitleClient::ServerRecordsHarnessTitlesAsync(
    const HttpClient& client, const Clock& clock, std::string base_url, milliseconds budget, CancelToken cancel) {
  auto sent = co_await PostTitle(client, clock, base_url + std::string(kHarnessTitleRoute),
                                 std::string(kHarnessTitleProbe), budget, cancel, false);
  if (!sent) co_return FoldedTitleFailure(cancel, std::optional<bool>());
  if (sent->status == 404) co_return std::optional<bool>(IsTitleSessionNotFound(*sent));
  if (IsSuccessStatus(sent->status) || IsTitleRefusal(sent->status)) co_return std::optional<bool>(true);
  co_return std::optional<bool>();
}

}  // namespace drav
