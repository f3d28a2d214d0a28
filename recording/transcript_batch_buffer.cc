#include "recording/transcript_batch_buffer.h"

#include <utility>

namespace drav {

std::string ChunkedSend::ToString() const {
  return "ChunkedSend { AckedNextLine = " + (acked_next_line ? std::to_string(*acked_next_line) : std::string()) +
         ", Complete = " + (complete ? "True" : "False") + " }";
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
      Error error = Error::Make(reason::kArgument, "Every captured line requires its source line number.");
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
    if (n > TranscriptBatchBuffer::kMaxLineBytes) {
      // Chunks completed before the line were handed out already; the one
      // in progress is not.
      done_ = true;
      return Error::Make(reason::kInvalidOperation, "A captured line exceeds the transport budget.");
    }
    if (i > start &&
        (bytes + n > TranscriptBatchBuffer::kMaxChunkBytes || i - start >= TranscriptBatchBuffer::kMaxLinesPerChunk)) {
      break;
    }
    bytes += n;
  }
  next_ = i;
  if (i >= batch_.lines.size()) done_ = true;
  return std::optional<TranscriptBatch>(Chunk(start, i));
}

boost::asio::awaitable<Result<std::optional<ChunkedSend>>> TranscriptBatchBuffer::SendAsync(
    const TranscriptBatch& batch, SendChunk send, std::function<bool()> go_on) {
  std::optional<int32_t> last;
  TranscriptChunks chunks = Split(batch);
  while (true) {
    Result<std::optional<TranscriptBatch>> chunk = chunks.Next();
    if (!chunk) co_return chunk.error();
    if (!*chunk) break;
    if (!go_on()) co_return std::optional<ChunkedSend>();
    Result<std::optional<int32_t>> answer = co_await send(**chunk);
    if (!answer) co_return answer.error();
    last = *answer;
    const std::vector<int32_t>& numbers = *(*chunk)->line_numbers;
    if (last && !numbers.empty() && numbers.back() >= *last) {
      co_return std::optional<ChunkedSend>(ChunkedSend{last, false});
    }
  }
  co_return std::optional<ChunkedSend>(ChunkedSend{last, true});
}

}  // namespace drav
