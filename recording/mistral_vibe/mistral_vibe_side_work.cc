#include "recording/mistral_vibe/mistral_vibe_side_work.h"
#include "recording/recorder_log.h"

#include <utility>

#include "core/async/thread_pool.h"
#include "recording/mistral_vibe/mistral_vibe_subagent_scan.h"

namespace drav {

boost::asio::awaitable<void> MistralVibeSideWork::RefreshTranscriptAsync(std::string transcript_path) {
  // The store's fold and the append run on the pool, over a copy of the
  // signatures: one refresh of this source runs at a time.
  auto [found, signatures] = co_await RunOnPool([path = transcript_path, signatures = signatures_]() mutable {
    auto refreshed = MistralVibeLiveTranscript::Refresh(path, signatures);
    return std::make_pair(std::move(refreshed), std::move(signatures));
  });
  signatures_ = std::move(signatures);
  if (!found) {
    // The signature stays unrecorded: the next drain tries again.
    parts_.log.Log(recorder_log::kLogVibeRefreshFailed, transcript_path, found.error().message);
    co_return;
  }
  found_.insert(found_.end(), found->begin(), found->end());
}

std::optional<Shared<ISubagentLister>> MistralVibeSideWork::SubagentLister() {
  return Shared<ISubagentLister>(MakeShared<MistralVibeSubagentLister>(parts_.scans, parts_.source.session_id, found_));
}

}  // namespace drav
