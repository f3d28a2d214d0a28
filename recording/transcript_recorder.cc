#include "recording/recorder_log.h"
#include "recording/transcript_recorder.h"

#include <filesystem>

#include "core/async/shared_ticks.h"
#include "core/async/spawn.h"
#include "core/harness/claude/claude_transcript_move.h"
#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "recording/idle_end.h"
#include "recording/redaction/transcript_capture.h"
#include "recording/session_line_observers.h"
#include "recording/transcript_replay.h"

namespace drav {
namespace {

bool RecorderFileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace

std::shared_ptr<TranscriptRecorder> TranscriptRecorder::Create(
    RecordingSource source, IRecorderTransport& transport, std::optional<std::reference_wrapper<IRowStamper>> stamper,
    const Clock& time, RecorderContext context, const RecorderClaims* claims, IRecorderOwner& owner,
    boost::asio::any_io_executor executor, std::shared_ptr<void> keep_alive) {
  auto recorder = std::shared_ptr<TranscriptRecorder>(new TranscriptRecorder(
      std::move(source), transport, stamper, time, context, claims, owner, std::move(executor)));
  recorder->keep_alive_ = std::move(keep_alive);
  return recorder;
}

TranscriptRecorder::TranscriptRecorder(RecordingSource source, IRecorderTransport& transport,
                                       std::optional<std::reference_wrapper<IRowStamper>> stamper, const Clock& time,
                                       RecorderContext context, const RecorderClaims* claims, IRecorderOwner& owner,
                                       boost::asio::any_io_executor executor)
    : source_(std::move(source)),
      transport_(transport),
      stamper_(stamper),
      time_(time),
      context_(context),
      owner_(owner),
      executor_(std::move(executor)),
      log_(&context.log),
      root_(context.server.config_root),
      ack_cursor_(root_),
      parse_log_(log_),
      beat_throttle_(context.beat, time),
      transcript_path_(source_.transcript_path),
      claim_(RecorderClaimParts{
          .source = source_, .claims = claims, .owner = owner_, .root = root_, .log = log_, .stop = stop_}),
      titles_(source_, transcript_path_, state_, transport_, context_, time_, log_, claim_, executor_),
      drain_(RecorderDrainParts{.source = source_,
                                .transcript_path = transcript_path_,
                                .state = state_,
                                .transport = transport_,
                                .stamper = stamper_,
                                .time = time_,
                                .context = context_,
                                .log = log_,
                                .root = root_,
                                .ack_cursor = ack_cursor_,
                                .beat_throttle = beat_throttle_,
                                .parse_log = parse_log_,
                                .titles = titles_,
                                .claim = claim_,
                                .owner = owner_,
                                .stop = stop_}),
      connection_(RecorderConnectionParts{.source = source_,
                                          .transcript_path = transcript_path_,
                                          .state = state_,
                                          .transport = transport_,
                                          .time = time_,
                                          .log = log_,
                                          .beat_throttle = beat_throttle_,
                                          .drain = drain_,
                                          .claim = claim_,
                                          .owner = owner_,
                                          .stop = stop_,
                                          .executor = executor_}),
      end_checks_(RecorderEndParts{.source = source_,
                                   .transcript_path = transcript_path_,
                                   .state = state_,
                                   .drain = drain_,
                                   .log = log_,
                                   .time = time_}) {
  state_.last_activity_at = time.UtcNow();
  drain_.TranscriptAllowed(transcript_path_);
}

TranscriptRecorder::~TranscriptRecorder() { Unsubscribe(); }

void TranscriptRecorder::Beat() { context_.beat.Beat(); }

void TranscriptRecorder::Subscribe() {
  if (subscribed_) return;
  subscribed_ = true;
  transport_.Subscribe(*this);
}

void TranscriptRecorder::Unsubscribe() {
  if (!subscribed_) return;
  subscribed_ = false;
  transport_.Unsubscribe(*this);
}

void TranscriptRecorder::OnStopRequested(const std::string& key, const std::string& reason) {
  if (key != source_.Key()) return;
  log_.Log(recorder_log::kLogStopSignal, reason);
  RequestServerStop();
}

void TranscriptRecorder::RequestServerStop() {
  outcome_.server_stop_requested = true;
  CancelOffThread(stop_, executor_);
}

void TranscriptRecorder::OnReconnected() {
  Spawn(executor_, "recorder re-registration", [](std::shared_ptr<TranscriptRecorder> self) -> boost::asio::awaitable<void> {
    co_await self->OnReconnectedAsync();
  }(shared_from_this()));
}

void TranscriptRecorder::Supersede() {
  Unsubscribe();
  connection_.Cancel();
  CancelOffThread(stop_, executor_);
  CancelOffThread(background_, executor_);
}

void TranscriptRecorder::Dispose() {
  Unsubscribe();
  stop_.Cancel();
  background_.Cancel();
}

void TranscriptRecorder::RetireAckCursor() {
  if (Main() && drain_.Steps().PublishesAckedLines()) ack_cursor_.Delete(source_.session_id);
}

void TranscriptRecorder::FollowMovedTranscript() {
  if (!drain_.Steps().Rules().follows_moved_transcript) return;
  if (RecorderFileExists(transcript_path_)) {
    transcript_seen_ = true;
    return;
  }
  if (!transcript_seen_ && state_.lines_processed == 0) return;
  const auto moved = ClaudeTranscriptMove::Find(transcript_path_);
  if (!moved || *moved == transcript_path_ || !drain_.TranscriptAllowed(*moved)) return;
  log_.Log(recorder_log::kLogTranscriptFollowed, *moved);
  transcript_path_ = *moved;
}

boost::asio::awaitable<Result<void>> TranscriptRecorder::RunAsync(CancelToken cancel) {
  auto self = shared_from_this();
  CancelRegistration caller = cancel.OnCancel([stop = stop_] { stop.Cancel(); });
  stop_time_registration_ = stop_.Token().OnCancel([this] {
    if (!stop_requested_at_) stop_requested_at_ = time_.SteadyNow();
  });
  if (claim_.HasLostClaim()) co_return Result<void>();
  Subscribe();
  const std::chrono::nanoseconds idle_window = IdleEnd::ResolveIdleWindow(source_.vendor, Main(), IdleEnd::ProcessEnvironment);
  VendorDrainSteps& steps = drain_.Steps();
  if (steps.MarksIdleEnd() && Main() && drain_.TranscriptAllowed(transcript_path_)) steps.ClearIdleEnd();
  if (auto connected = co_await ConnectAndSeedAsync(stop_.Token(), std::nullopt); !connected) {
    co_return connected.error();
  }
  // The shared tick this loop last waited for; none before its first wait
  // and after a wait of another kind.
  std::optional<Clock::SteadyTime> last_tick;
  while (true) {
    if (stop_.IsCancelled()) break;
    const Clock::SteadyTime pass_started = time_.SteadyNow();
    Beat();
    if (claim_.HasLostClaim()) break;
    if (connection_.Fault() && !stop_.IsCancelled()) {
      Error failure = Error::Make(ErrorReason::kIo, "Re-registering failed: " + connection_.Fault()->message);
      co_return failure;
    }
    if (!transport_.IsConnected()) {
      if (!state_.paused_since) state_.paused_since = time_.UtcNow();
      last_tick.reset();
      if (!co_await time_.Wait(kDisconnectedWait, stop_.Token())) break;
      continue;
    }
    if (state_.paused_since) {
      state_.idle_allowance += time_.UtcNow() - *state_.paused_since;
      state_.paused_since.reset();
    }
    co_await context_.housekeeping.BeforeDrainAsync(state_, stop_.Token());
    if (stop_.IsCancelled()) break;
    FollowMovedTranscript();
    std::vector<std::string> drained = co_await DrainNewLinesGatedAsync(false, stop_.Token());
    if (stop_.IsCancelled()) break;
    co_await context_.housekeeping.AfterDrainAsync(state_, transcript_path_, drained, stop_.Token());
    if (stop_.IsCancelled()) break;
    if (end_checks_.EndSettled(drained)) {
      outcome_.ended_on_shutdown = true;
      stop_.Cancel();
      break;
    }
    if (end_checks_.IdleEnded(idle_window)) {
      outcome_.ended_idle = true;
      stop_.Cancel();
      break;
    }
    // The shared tick: every recorder of the daemon passes at the same
    // instants, one wake-up for all of them; a pass that began off a tick
    // (the first) is followed by a whole period before the next.
    last_tick = NextSharedTickAfterPass(last_tick, pass_started, time_.SteadyNow(), kTickWait);
    if (!co_await time_.WaitUntil(*last_tick, stop_.Token())) break;
  }
  co_return Result<void>();
}

boost::asio::awaitable<std::vector<std::string>> TranscriptRecorder::DrainNewLinesGatedAsync(bool final,
                                                                                             CancelToken cancel) {
  co_return co_await drain_.DrainGatedAsync(final, cancel, shared_from_this());
}

boost::asio::awaitable<Result<void>> TranscriptRecorder::DrainOnceAsync(CancelToken cancel) {
  auto self = shared_from_this();
  if (claim_.HasLostClaim()) co_return Result<void>();
  Subscribe();
  if (auto connected = co_await ConnectAndSeedAsync(cancel, std::chrono::nanoseconds(kDrainOnceConnectBound));
      !connected) {
    co_return connected.error();
  }
  co_return co_await FinishAsync(cancel);
}

boost::asio::awaitable<Result<void>> TranscriptRecorder::ConnectAndSeedAsync(
    CancelToken cancel, std::optional<std::chrono::nanoseconds> bound) {
  state_.background = background_.Token();
  if (drain_.Steps().Rules().sends_from_first_line) state_.real_turn_seen = true;
  state_.watch_started_at = time_.UtcNow();
  co_await context_.housekeeping.PrepareAsync(state_, cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Beat();
  log_.Log(recorder_log::kLogWatching, transcript_path_, source_.session_id,
           source_.agent_id ? " agent " + *source_.agent_id : std::string());
  Result<int32_t> next = co_await connection_.ConnectAsync(cancel, bound, shared_from_this());
  if (!next) co_return next.error();
  state_.lines_processed = *next;
  connected_ = true;
  drain_.Steps().Connected();
  if (state_.lines_processed > 0) state_.real_turn_seen = true;
  drain_.PublishAckedLines();
  log_.Log(recorder_log::kLogConnected, state_.lines_processed);
  Beat();
  FollowMovedTranscript();
  co_return co_await connection_.SeedAndReplayAsync(cancel);
}

boost::asio::awaitable<void> TranscriptRecorder::OnReconnectedAsync() {
  if (!subscribed_ || claim_.HasLostClaim()) co_return;
  co_await connection_.ReregisterAsync(shared_from_this());
}

}  // namespace drav
