#include "recording/transcript_replay.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "core/async/thread_pool.h"
#include "core/base/utf8.h"
#include "core/fs/shared_read.h"
#include "recording/recorder_beats.h"

namespace drav {
namespace {

constexpr std::string_view kSkipped = "Transcript replay before the resume cursor skipped: ";

struct Batch {
  std::vector<std::string> lines;
  bool at_end = false;
  std::optional<Error> error;
};

Batch ReadBatch(SharedLineReader& reader, size_t most) {
  Batch batch;
  while (batch.lines.size() < most) {
    std::optional<std::string> line = reader.Next();
    if (!line) {
      batch.at_end = true;
      batch.error = reader.error();
      break;
    }
    if (!json::IsValidUtf8(*line)) *line = json::ToValidUtf8(*line);
    batch.lines.push_back(std::move(*line));
  }
  return batch;
}

}  // namespace

boost::asio::awaitable<void> TranscriptReplay::ReplayAsync(std::string path, int32_t count,
                                                           const std::vector<TranscriptReplayConsumer>& consumers,
                                                           CancelToken cancel, RecorderLog& warnings,
                                                           ThrottledBeat* per_line) {
  if (cancel.IsCancelled() || count <= 0 || consumers.empty()) co_return;
  const int32_t window_start = std::max(0, count - kWindow);
  std::vector<bool> done(consumers.size(), false);
  auto opened = co_await RunOnPool([&] { return SharedLineReader::Open(path); });
  if (!opened) {
    warnings.Write(std::string(kSkipped) + opened.error().message);
    co_return;
  }
  SharedLineReader& reader = *opened;
  int32_t i = 0;
  while (i < count) {
    const size_t want = std::min<size_t>(kBatchLines, static_cast<size_t>(count - i));
    Batch batch = co_await RunOnPool([&] { return ReadBatch(reader, want); });
    if (cancel.IsCancelled()) co_return;
    for (const std::string& line : batch.lines) {
      if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) co_return;
      for (size_t c = 0; c < consumers.size(); ++c) {
        if (done[c] || (consumers[c].window_only && i < window_start)) continue;
        try {
          done[c] = consumers[c].on_line(line);
        } catch (const std::exception& failure) {
          warnings.Write(std::string(kSkipped) + failure.what());
          co_return;
        }
      }
      if (per_line != nullptr) per_line->Tick();
      ++i;
    }
    if (batch.error) {
      warnings.Write(std::string(kSkipped) + batch.error->message);
      co_return;
    }
    if (batch.at_end) co_return;
  }
}

}  // namespace drav
