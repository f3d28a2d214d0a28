#include "recording/transcript_batch_buffer.h"

#include <utility>

namespace drav {

std::string ChunkedSend::ToString() const {
  return "ChunkedSend { AckedNextLine = " + (acked_next_line ? std::to_string(*acked_next_line) : std::string()) +
         ", Complete = " + (complete ? "True" : "False") + " }";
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
    if (last && DrainStopsAfter(**chunk, TranscriptBatchAck{*last})) {
      co_return std::optional<ChunkedSend>(ChunkedSend{last, false});
    }
  }
  co_return std::optional<ChunkedSend>(ChunkedSend{last, true});
}

}  // namespace drav
