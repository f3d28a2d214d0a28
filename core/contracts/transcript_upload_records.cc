#include "core/contracts/transcript_upload_records.h"

#include <algorithm>

#include "core/contracts/vendor_facts.h"

namespace drav {

bool ShouldAttachRepository(const std::optional<RepositoryPayload>& current,
                            const std::optional<RepositoryPayload>& last_sent) {
  if (!current) return false;
  if (!last_sent) return true;
  const RepositoryPayload& a = *current;
  const RepositoryPayload& b = *last_sent;
  return a.owner != b.owner || a.repo_name != b.repo_name || a.branch != b.branch || a.pr_number != b.pr_number ||
         a.pr_title != b.pr_title || a.pr_url != b.pr_url || a.pr_head_ref != b.pr_head_ref;
}

std::optional<std::vector<ObservedCommit>> ObservedCommitsFor(CommitCoverage coverage, bool subagent,
                                                              const std::vector<ObservedCommit>& pending) {
  if (subagent) {
    if (coverage == CommitCoverage::kConfirmed) return std::vector<ObservedCommit>{};
    return std::nullopt;
  }
  if (coverage == CommitCoverage::kNotCovered) return std::nullopt;
  if (!pending.empty()) return pending;
  if (coverage == CommitCoverage::kConfirmed) return std::vector<ObservedCommit>{};
  return std::nullopt;
}

bool HasSomethingToSend(const TranscriptBatch& batch) {
  return !batch.lines.empty() || batch.repository.has_value() ||
         (batch.observed_commits.has_value() && !batch.observed_commits->empty());
}

TranscriptBatch TranscriptChunks::Chunk(size_t start, size_t end) const {
  TranscriptBatch chunk;
  chunk.session_id = batch_.session_id;
  chunk.agent_id = batch_.agent_id;
  chunk.lines.assign(batch_.lines.begin() + static_cast<std::ptrdiff_t>(start),
                     batch_.lines.begin() + static_cast<std::ptrdiff_t>(end));
  chunk.line_numbers.emplace(batch_.line_numbers->begin() + static_cast<std::ptrdiff_t>(start),
                             batch_.line_numbers->begin() + static_cast<std::ptrdiff_t>(end));
  if (start == 0) chunk.repository = batch_.repository;
  chunk.vendor = batch_.vendor;
  chunk.strict = batch_.strict;
  chunk.observed_commits = batch_.observed_commits;
  chunk.more_follows = end < batch_.lines.size();
  chunk.transcript_path = batch_.transcript_path;
  return chunk;
}

Result<std::optional<TranscriptBatch>> TranscriptChunks::Next() {
  if (!checked_) {
    checked_ = true;
    if (!batch_.line_numbers || batch_.line_numbers->size() != batch_.lines.size()) {
      done_ = true;
      Error error = Error::Make(ErrorReason::kArgument, "Every captured line requires its source line number.");
      error.subject = "batch";
      return error;
    }
  }
  if (done_) return std::optional<TranscriptBatch>();
  const size_t start = next_;
  size_t bytes = 0;
  size_t i = start;
  for (; i < batch_.lines.size(); ++i) {
    const size_t n = batch_.lines[i].size();
    if (n > kMaxBatchBytes) {
      // Chunks completed before the line were handed out already; the one
      // in progress is not.
      done_ = true;
      return Error::Make(ErrorReason::kInvalidOperation, "A captured line exceeds the transport budget.");
    }
    if (i > start &&
        (bytes + n > kMaxBatchBytes || i - start >= kMaxBatchLines)) {
      break;
    }
    bytes += n;
  }
  next_ = i;
  if (i >= batch_.lines.size()) done_ = true;
  return std::optional<TranscriptBatch>(Chunk(start, i));
}

Result<TranscriptSplit> SplitTranscriptBatch(const TranscriptBatch& batch) {
  TranscriptSplit split;
  std::optional<TranscriptBatch> marked;
  if (batch.line_numbers && batch.line_numbers->size() == batch.lines.size()) {
    for (size_t i = 0; i < batch.lines.size(); ++i) {
      if (batch.lines[i].size() <= kMaxBatchBytes) continue;
      if (!marked) marked = batch;
      marked->lines[i] = std::string(kOversizeLineMarker);
      split.oversize_lines.push_back((*batch.line_numbers)[i]);
    }
  }
  TranscriptChunks chunks(marked ? *marked : batch);
  while (true) {
    Result<std::optional<TranscriptBatch>> part = chunks.Next();
    if (!part) return part.error();
    if (!*part) return split;
    split.parts.push_back(std::move(**part));
  }
}

bool SendsAcknowledged(const TranscriptBatch& part) {
  return part.vendor && HostedVendorTraits::Of(*part.vendor).server_acknowledges_batches;
}

int32_t NextLineAfterSend(const TranscriptBatch& part, const std::optional<TranscriptBatchAck>& ack) {
  if (ack) return ack->next_line_number;
  if (!part.line_numbers || part.line_numbers->empty()) return 0;
  return part.line_numbers->back() + 1;
}

bool DrainStopsAfter(const TranscriptBatch& part, const TranscriptBatchAck& ack) {
  if (!part.line_numbers || part.line_numbers->empty()) return false;
  return ack.next_line_number <= part.line_numbers->back();
}

void TranscriptSideFacts::MarkSent(const TranscriptBatch& part) {
  if (part.repository) last_sent_repository = part.repository;
  if (!part.observed_commits) return;
  for (const ObservedCommit& sent : *part.observed_commits) {
    auto found = std::find(pending_commits.begin(), pending_commits.end(), sent);
    if (found != pending_commits.end()) pending_commits.erase(found);
  }
}

namespace {

template <class T>
JsonLines<T> ReadLines(std::string_view text) {
  JsonLines<T> result;
  size_t start = 0;
  size_t index = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      auto record = json::Read<T>(line);
      if (record) {
        result.records.push_back(std::move(*record));
      } else {
        result.failures.push_back({index, record.error()});
      }
    }
    start = end + 1;
    ++index;
  }
  result.consumed = start;
  return result;
}

}  // namespace

JsonLines<ObservedCommit> ReadObservedCommitLines(std::string_view text) { return ReadLines<ObservedCommit>(text); }

JsonLines<TranscriptBatch> ReadTranscriptBatchLines(std::string_view text) {
  return ReadLines<TranscriptBatch>(text);
}

}  // namespace drav
