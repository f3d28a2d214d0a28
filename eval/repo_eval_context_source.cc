/*
 * Gathers what the judges are told about a session's repository. The session summary gives a
 * repository hash, the hash leads to a local checkout, and the checkout gives the instruction
 * files; the memories are then asked for from the server and both parts are rendered into one
 * block. A step that can't deliver hands on an empty result, so the other part can still be used.
 * Cancellation is the one error that ForSessionAsync passes up, and it ends the chain at once.
 */
#include "eval/repo_eval_context_source.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/contracts/work_context_records.h"
#include "core/http/retry.h"
#include "core/http/url.h"
#include "core/json/codec.h"
#include "core/repo/repo_keys.h"
#include "eval/repo_eval_context_block.h"

namespace drav {
namespace {

// Strips every trailing slash, so the paths appended below, which begin with one, don't produce a
// double slash. The result is a view into `url` and lives no longer than its text.
std::string_view RepoContextBaseUrl(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Accepts exactly 16 lowercase hex digits; an uppercase digit or another length is refused, and
// RepoHashAsync then falls back to the owner and name.
bool IsRepoHashText(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsJsonNullAnswer(std::string_view body) { return TrimAscii(body) == "null"; }

// The caller's own cancellation, as opposed to a time limit of ours.
bool CallerCancelledCheckout(const Error& error, const CancelToken& cancel) {
  // Both halves are needed: a cancelled error while the caller's token is still live came from
  // some other limit, and is reported as a missing part instead of ending the evaluation.
  return error.IsCancelled() && cancel.IsCancelled();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> RepoEvalMemoriesClient::ForSessionAsync(
    const HttpClient& http, std::string_view base_url, std::string_view session_id, IEvalObserver& observer,
    const Clock& clock, CancelToken cancel) {
  std::string url =
      std::string(RepoContextBaseUrl(base_url)) + "/api/repos/eval-memories?session_id=" + PercentEncode(session_id);
  Result<HttpResponse> response = co_await GetOnceAsync(http, std::move(url), clock, kMemoriesLimit, cancel);
  if (!response) {
    // The token decides, not the kind of error: running out of kMemoriesLimit with a live token
    // gives an information line and empty text.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    observer.OnInfo("repository memories not read: " + response.error().message);
    co_return std::string();
  }
  if (response->status == 404) co_return std::string();
  if (!IsSuccessStatus(response->status)) {
    observer.OnInfo("repository memories not read: HTTP " + std::to_string(response->status));
    co_return std::string();
  }
  // Tested before parsing, so a bare null counts as having no memories and isn't reported as a
  // failed read.
  if (IsJsonNullAnswer(response->body)) co_return std::string();
  Result<RepoEvalMemoriesResponse> memories = json::Read<RepoEvalMemoriesResponse>(response->body);
  if (!memories) {
    observer.OnInfo("repository memories not read: " + memories.error().message);
    co_return std::string();
  }
  co_return memories->memories.value_or(std::string());
}

RepoEvalContextSource::RepoEvalContextSource(IRepoCheckoutFinder& checkouts, IRepoInstructionsReader& instructions,
                                             const Clock& clock)
    : checkouts_(checkouts), instructions_(instructions), clock_(clock) {}

boost::asio::awaitable<Result<std::string>> RepoEvalContextSource::ForSessionAsync(const HttpClient& http,
                                                                                   std::string_view base_url,
                                                                                   std::string_view session_id,
                                                                                   IEvalObserver& observer,
                                                                                   CancelToken cancel) const {
  Result<std::vector<RepoInstructionFile>> files =
      co_await InstructionFilesAsync(http, base_url, session_id, observer, cancel);
  // InstructionFilesAsync returns an error only for cancellation, so no memories request is made
  // after it. Any other failure arrives here as an empty list.
  if (!files) co_return files.error();
  Result<std::string> memories =
      co_await RepoEvalMemoriesClient::ForSessionAsync(http, base_url, session_id, observer, clock_, cancel);
  if (!memories) co_return memories.error();
  // Without this check Render would still produce its header and a line saying that no files are
  // stored.
  if (files->empty() && memories->empty()) co_return std::string();
  co_return RepoEvalContextBlock::Render(*files, clock_.UtcNow(), *memories, RepoEvalContextBlock::kFileBudget);
}

boost::asio::awaitable<Result<std::vector<RepoInstructionFile>>> RepoEvalContextSource::InstructionFilesAsync(
    const HttpClient& http, std::string_view base_url, std::string_view session_id, IEvalObserver& observer,
    CancelToken cancel) const {
  using Files = std::vector<RepoInstructionFile>;
  // Unlike the other steps, RepoHashAsync returns a failed request as an error, and it is turned
  // into an information line here.
  Result<std::optional<std::string>> hash = co_await RepoHashAsync(http, base_url, session_id, cancel);
  if (!hash) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    observer.OnInfo("repository instructions not read: " + hash.error().message);
    co_return Files{};
  }
  // No usable hash ends the search quietly, for instance for a local repository or a summary that
  // didn't parse.
  if (!*hash) co_return Files{};
  Result<std::optional<std::string>> checkout = co_await checkouts_.FindCheckoutAsync(**hash, cancel);
  if (!checkout) {
    if (CallerCancelledCheckout(checkout.error(), cancel)) co_return Error::Cancelled();
    observer.OnInfo("repository instructions not read: " + checkout.error().message);
    co_return Files{};
  }
  if (!*checkout) {
    observer.OnInfo("no local checkout of the session's repository; judging without its instructions");
    co_return Files{};
  }
  RepoInstructionsRead read = co_await instructions_.ReadAsync(**checkout, cancel);
  // Checked before `read.set`, so a read cut short by the caller isn't reported as unavailable
  // files, and files read just before the cancellation are dropped.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!read.set) {
    observer.OnInfo("repository instructions not read from " + **checkout + ": " + read.unavailable);
    co_return Files{};
  }
  co_return std::move(read.set->files);
}

boost::asio::awaitable<Result<std::optional<std::string>>> RepoEvalContextSource::RepoHashAsync(
    const HttpClient& http, std::string_view base_url, std::string_view session_id, CancelToken cancel) const {
  using Hash = std::optional<std::string>;
  std::string url =
      std::string(RepoContextBaseUrl(base_url)) + "/api/sessions/" + PercentEncode(session_id) + "/summary";
  Result<HttpResponse> response = co_await GetWithRetryAsync(http, std::move(url), clock_, std::nullopt, cancel);
  if (!response) co_return response.error();
  // An unsuccessful status, a null body and an unreadable summary all mean "no hash" and leave no
  // information line; only a request that got no response is an error.
  if (!IsSuccessStatus(response->status) || IsJsonNullAnswer(response->body)) co_return Hash();
  Result<SessionSummaryDto> summary = json::Read<SessionSummaryDto>(response->body);
  if (!summary) co_return Hash();
  if (summary->repositories) {
    for (const SessionRepositoryDto& repository : *summary->repositories) {
      if (!repository.is_primary) continue;
      if (IsRepoHashText(repository.repo_hash)) co_return repository.repo_hash;
      // Only the first primary repository is considered. If its hash is malformed the loop stops,
      // and the owner and name are tried instead of another entry.
      break;
    }
  }
  // The prefix is compared in lower case, so an owner such as "Local~x" also counts as local and
  // gets no computed hash.
  if (summary->repo_owner && summary->repo_name && !ToLowerAscii(*summary->repo_owner).starts_with("local~")) {
    co_return RepoHashHelper::ComputeRepoHash(*summary->repo_owner, *summary->repo_name);
  }
  co_return Hash();
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(RepoEvalMemoriesResponse)
