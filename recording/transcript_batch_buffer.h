#pragma once

// Cuts one raw transcript batch into the chunks one hub message carries (at
// most 100 lines and 4 MiB of line text) and sends them one after another,
// stopping early when the server's acknowledgement shows it did not take a
// chunk whole. The shutdown spill uses the same cut for its spool lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/contracts/transcript_upload_records.h"

namespace drav {

// How a chunked send ended.
struct ChunkedSend {
  // The next line the server reported after the last chunk sent, when known.
  std::optional<int32_t> acked_next_line;
  // Every chunk of the batch was sent.
  bool complete = false;

  bool operator==(const ChunkedSend&) const = default;
  // "ChunkedSend { AckedNextLine = 80, Complete = False }".
  std::string ToString() const;
};

struct TranscriptBatchBuffer {
  static constexpr size_t kMaxLinesPerChunk = kMaxBatchLines;
  static constexpr size_t kMaxChunkBytes = kMaxBatchBytes;
  static constexpr size_t kMaxLineBytes = kMaxBatchBytes;

  static TranscriptChunks Split(const TranscriptBatch& batch) { return TranscriptChunks(batch); }

  // Sends one chunk; answers the server's next line when it knows one.
  using SendChunk = std::function<boost::asio::awaitable<Result<std::optional<int32_t>>>(const TranscriptBatch&)>;

  // Sends the chunks in order, asking `go_on` before each: none when it
  // answered false; incomplete when the server's next line after a chunk
  // did not pass the chunk's last line. A failure of `send` or of the cut
  // ends the send with it; chunks already sent stay sent.
  static boost::asio::awaitable<Result<std::optional<ChunkedSend>>> SendAsync(const TranscriptBatch& batch,
                                                                              SendChunk send,
                                                                              std::function<bool()> go_on);
};

}  // namespace drav
