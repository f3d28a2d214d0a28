#include "daemon/recording/claude/claude_judge_recording_warmup.h"

#include <utility>

#include "transcripts/claude/claude_judge_warmup.h"

namespace drav {

boost::asio::awaitable<void> ClaudeJudgeRecordingWarmup::WarmAsync(RecordedSource source, CancelToken cancel) {
  // Nothing to report: a session the read-ahead missed is read by its first
  // judgement, and a cancellation is the recorder's shutdown.
  (void)co_await ClaudeJudgeWarmup::RunAsync(config_, std::move(source.session_id), std::move(source.transcript_path),
                                             std::move(source.cwd), clock_, std::move(cancel));
}

}  // namespace drav
