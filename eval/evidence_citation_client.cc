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

// What one batch's answer did to its references: answered (rows or
// none), the scope lost, failed by the server (the batch's references are
// dropped), or unreadable or missing (what is left goes uncertified).
enum class BatchAnswer { kAnswered, kScopeLost, kFailed, kUnreadable };

std::vector<std::string> UniqueRefs(const std::vector<std::string>& refs) {
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;
  for (const std::string& ref : refs) {
    if (seen.insert(ref).second) unique.push_back(ref);
  }
  return unique;
}

// The next batch of at most `size` references, off the front of `pending`.
std::vector<std::string> TakeBatch(std::deque<std::string>& pending, size_t most) {
  const size_t size = std::min(most, pending.size());
  std::vector<std::string> batch(std::make_move_iterator(pending.begin()),
                                 std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(size)));
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(size));
  return batch;
}

HttpRequest CitationsRequest(const std::string& url, const std::string& token, const std::vector<std::string>& batch) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  request.body = json::Write(EvidenceCitationsRequestDto{.token = token, .refs = batch}).value();
  return request;
}

// Reads a batch's response; `answer` takes its rows when it has some for
// this scope version.
BatchAnswer ReadBatchAnswer(const Result<HttpResponse>& response, const std::string& scope_version,
                            std::optional<EvidenceCitationsResponseDto>& answer) {
  // The time limit, or no answer: what is left goes uncertified.
  if (!response) return BatchAnswer::kUnreadable;
  if (response->status == 404 || response->status == 409) return BatchAnswer::kScopeLost;
  if (!IsSuccessStatus(response->status)) return BatchAnswer::kFailed;
  // A body of null answers no reference.
  if (TrimAscii(response->body) == "null") return BatchAnswer::kAnswered;
  Result<EvidenceCitationsResponseDto> read = json::Read<EvidenceCitationsResponseDto>(response->body);
  if (!read) return BatchAnswer::kUnreadable;
  if (read->scope_version != scope_version) return BatchAnswer::kScopeLost;
  answer = std::move(*read);
  return BatchAnswer::kAnswered;
}

// Takes a batch's rows: the first row of each batch reference counts; rows
// for other references are ignored. A reference the server refused for its
// work budget goes back to the front of `pending` when the batch made
// progress; one without a row, or with any other answer, is dropped.
void TallyBatch(const std::vector<std::string>& batch, const std::optional<EvidenceCitationsResponseDto>& answer,
                std::unordered_map<std::string, std::string>& certified, int64_t& dropped,
                std::deque<std::string>& pending) {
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

// The certified references in the order they were asked for.
EvidenceCertificationOutcome CertifiedInOrder(const std::vector<std::string>& unique,
                                              const std::unordered_map<std::string, std::string>& certified,
                                              int64_t dropped) {
  EvidenceCertificationOutcome result{.dropped = static_cast<int32_t>(dropped)};
  for (const std::string& ref : unique) {
    auto found = certified.find(ref);
    if (found != certified.end()) result.certified.push_back(EvalEvidenceCitation{.ref = ref, .digest = found->second});
  }
  return result;
}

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
  const std::vector<std::string> unique = UniqueRefs(refs);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (unique.empty()) co_return EvidenceCertificationOutcome{};
  if (!AbsoluteUrlHostPort(url_)) {
    co_return Error::Make(ErrorReason::kArgument,
                          "the evidence citations URL is not an absolute URL: " + MaskUrlForLog(url_));
  }

  std::deque<std::string> pending(unique.begin(), unique.end());
  std::unordered_map<std::string, std::string> certified;
  int64_t dropped = 0;
  TimeLimit limit = co_await TimeLimit::Start(clock_, kTimeout, cancel);
  while (!pending.empty()) {
    const std::vector<std::string> batch = TakeBatch(pending, kBatchSize);
    Result<HttpResponse> response = co_await http_.SendAsync(CitationsRequest(url_, token, batch), limit.Token());
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    std::optional<EvidenceCitationsResponseDto> answer;
    const BatchAnswer outcome = ReadBatchAnswer(response, scope_version, answer);
    if (outcome == BatchAnswer::kFailed) {
      dropped += static_cast<int64_t>(batch.size());
      continue;
    }
    if (outcome == BatchAnswer::kScopeLost) {
      co_return EvidenceCertificationOutcome{.scope_lost = true, .dropped = static_cast<int32_t>(unique.size())};
    }
    if (outcome == BatchAnswer::kUnreadable) {
      dropped += static_cast<int64_t>(batch.size() + pending.size());
      pending.clear();
      break;
    }
    TallyBatch(batch, answer, certified, dropped, pending);
  }
  co_return CertifiedInOrder(unique, certified, dropped);
}

}  // namespace drav
