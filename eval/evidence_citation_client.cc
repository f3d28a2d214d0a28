#include "eval/evidence_citation_client.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/url_mask.h"
#include "core/http/url.h"
#include "core/json/json.h"
#include "core/wire/eval_evidence_records.h"
#include "eval/evidence_http.h"

namespace drav {
namespace {

constexpr std::string_view kCertifiedState = "certified";
constexpr std::string_view kRefusedState = "refused";
constexpr std::string_view kWorkBudgetCode = "work_budget";

// What one batch's answer did to its references.
enum class BatchAnswer { kAnswered, kScopeLost, kUnreadable };

}  // namespace

std::ostream& operator<<(std::ostream& out, const EvidenceCertificationOutcome& outcome) {
  out << "EvidenceCertificationOutcome { ScopeLost = " << (outcome.scope_lost ? "True" : "False") << ", Certified = [";
  for (size_t i = 0; i < outcome.certified.size(); ++i) {
    out << (i ? ", " : "") << outcome.certified[i].ref << "=" << outcome.certified[i].digest.value_or("null");
  }
  return out << "], Dropped = " << outcome.dropped << " }";
}

EvidenceCitationClient::EvidenceCitationClient(const HttpClient& http, std::string server_url, std::string session_id,
                                               const Clock& clock)
    : http_(http), url_(EvidenceSessionUrl(server_url, session_id) + "/evidence-citations"), clock_(clock) {}

boost::asio::awaitable<Result<EvidenceCertificationOutcome>> EvidenceCitationClient::CertifyAsync(
    std::string token, std::string scope_version, std::vector<std::string> refs, CancelToken cancel) const {
  std::vector<std::string> unique;
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& ref : refs) {
      if (seen.insert(ref).second) unique.push_back(ref);
    }
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (unique.empty()) co_return EvidenceCertificationOutcome{};
  if (!AbsoluteUrlHostPort(url_)) {
    co_return Error::Make(ErrorReason::kArgument,
                          "the evidence citations URL is not an absolute URL: " + MaskUrlForLog(url_));
  }
  const auto scope_lost = [&] {
    return EvidenceCertificationOutcome{.scope_lost = true, .dropped = static_cast<int32_t>(unique.size())};
  };

  std::deque<std::string> pending(unique.begin(), unique.end());
  std::unordered_map<std::string, std::string> certified;
  int64_t dropped = 0;
  TimeLimit limit = co_await TimeLimit::Start(clock_, kTimeout, cancel);
  while (!pending.empty()) {
    const size_t size = std::min(kBatchSize, pending.size());
    std::vector<std::string> batch(std::make_move_iterator(pending.begin()),
                                   std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(size)));
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(size));

    HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers.Set("Content-Type", "application/json; charset=utf-8");
    request.body = json::Write(EvidenceCitationsRequestDto{.token = token, .refs = batch}).value();
    Result<HttpResponse> response = co_await http_.SendAsync(std::move(request), limit.Token());
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    std::optional<EvidenceCitationsResponseDto> answer;
    BatchAnswer outcome = BatchAnswer::kAnswered;
    if (!response) {
      // The time limit, or no answer: what is left goes uncertified.
      outcome = BatchAnswer::kUnreadable;
    } else if (response->status == 404 || response->status == 409) {
      outcome = BatchAnswer::kScopeLost;
    } else if (!IsSuccessStatus(response->status)) {
      dropped += static_cast<int64_t>(batch.size());
      continue;
    } else if (TrimAscii(response->body) == "null") {
      // A body of null answers no reference.
    } else if (Result<EvidenceCitationsResponseDto> read = json::Read<EvidenceCitationsResponseDto>(response->body);
               !read) {
      outcome = BatchAnswer::kUnreadable;
    } else if (read->scope_version != scope_version) {
      outcome = BatchAnswer::kScopeLost;
    } else {
      answer = std::move(*read);
    }
    if (outcome == BatchAnswer::kScopeLost) co_return scope_lost();
    if (outcome == BatchAnswer::kUnreadable) {
      dropped += static_cast<int64_t>(batch.size() + pending.size());
      pending.clear();
      break;
    }

    // The first row of each batch reference counts; rows for other
    // references are ignored.
    std::unordered_map<std::string_view, bool> answered;  // reference -> its row was seen
    for (const std::string& ref : batch) answered.emplace(ref, false);
    std::vector<std::string> retry;
    bool progress = false;
    if (answer) {
      for (const std::optional<EvidenceCitationEntryDto>& row : answer->citations) {
        if (!row) continue;
        auto found = answered.find(row->ref);
        if (found == answered.end() || found->second) continue;
        found->second = true;
        if (row->state == kCertifiedState && row->digest) {
          certified[row->ref] = *row->digest;
          progress = true;
        } else if (row->state == kRefusedState && row->code == kWorkBudgetCode) {
          retry.push_back(row->ref);
        } else {
          ++dropped;
          progress = true;
        }
      }
    }
    for (const auto& [ref, seen] : answered) dropped += seen ? 0 : 1;
    if (progress) {
      // Retried first, in their order; a batch of refusals only ends them.
      pending.insert(pending.begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
    } else {
      dropped += static_cast<int64_t>(retry.size());
    }
  }

  EvidenceCertificationOutcome result{.dropped = static_cast<int32_t>(dropped)};
  for (const std::string& ref : unique) {
    auto found = certified.find(ref);
    if (found != certified.end()) result.certified.push_back(EvalEvidenceCitation{.ref = ref, .digest = found->second});
  }
  co_return result;
}

}  // namespace drav
