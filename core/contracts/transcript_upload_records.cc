#include "core/contracts/transcript_upload_records.h"

#include <algorithm>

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

Result<TranscriptSplit> SplitTranscriptBatch(const TranscriptBatch& batch) {
  if (!batch.line_numbers || batch.line_numbers->size() != batch.lines.size()) {
    Error error = Error::Make(reason::kArgument, "Every captured line requires its source line number.");
    error.subject = "batch";
    return error;
  }
  const std::vector<int32_t>& numbers = *batch.line_numbers;
  TranscriptSplit split;

  // Every member but the lines, copied once per part.
  auto open_part = [&] {
    TranscriptBatch& part = split.parts.emplace_back();
    part.session_id = batch.session_id;
    part.agent_id = batch.agent_id;
    part.line_numbers.emplace();
    if (split.parts.size() == 1) part.repository = batch.repository;
    part.vendor = batch.vendor;
    part.strict = batch.strict;
    part.observed_commits = batch.observed_commits;
    part.transcript_path = batch.transcript_path;
  };

  open_part();
  size_t part_bytes = 0;
  for (size_t i = 0; i < batch.lines.size(); ++i) {
    std::string_view line = batch.lines[i];
    if (line.size() > kMaxBatchBytes) {
      line = kOversizeLineMarker;
      split.oversize_lines.push_back(numbers[i]);
    }
    TranscriptBatch* part = &split.parts.back();
    if (!part->lines.empty() && (part->lines.size() >= kMaxBatchLines || part_bytes + line.size() > kMaxBatchBytes)) {
      open_part();
      part = &split.parts.back();
      part_bytes = 0;
    }
    part->lines.emplace_back(line);
    part->line_numbers->push_back(numbers[i]);
    part_bytes += line.size();
  }
  // Every part but the last: lines remain after it.
  for (size_t p = 0; p < split.parts.size(); ++p) split.parts[p].more_follows = p + 1 < split.parts.size();
  return split;
}

bool SendsAcknowledged(const TranscriptBatch& part) { return part.vendor == kAcknowledgedBatchVendor; }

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
