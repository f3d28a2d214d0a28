#include "recording/housekeeping/recorder_housekeeping.h"
#include "recording/recorder_log.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/fs/shared_read.h"
#include "core/git/git_repository.h"
#include "core/http/harness_title_client.h"
#include "core/recording/session_ids.h"
#include "core/repo/secondary_repo_roots.h"
#include "recording/housekeeping/repository_detection.h"
#include "recording/recorder_beats.h"
#include "recording/session_line_observers.h"
#include "recording/transcript_title_lines.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

namespace asio = boost::asio;
using std::chrono::milliseconds;

RecorderHousekeeping::RecorderHousekeeping(RecordedSource source, const RecorderHousekeepingParts& parts,
                                           PostCarrier& carrier, RecorderLog& log, RecorderBeat& beat,
                                           IRecordingFinish& finish)
    : source_(std::move(source)),
      parts_(parts),
      carrier_(carrier),
      log_(log),
      beat_(beat),
      links_(parts.server_url, parts.config, parts.home,
             PullRequestLinkParts{.http = parts.http,
                                  .carrier = carrier,
                                  .router = parts.router,
                                  .runner = parts.runner,
                                  .time = parts.time,
                                  .log = log,
                                  .beat = beat}),
      background_(std::make_shared<DetachedSideWork>(log, carrier)),
      server_url_(parts.server_url),
      scans_{.host = parts.host,
             .config = parts.config,
             .url = server_url_,
             .http = parts.http,
             .time = parts.time,
             .log = log},
      side_work_(VendorSideWork::For(SideWorkParts{
          .source = source_, .scans = scans_, .log = log, .inputs = parts.vendor_inputs, .home = parts.home})),
      rules_(VendorDrainSteps::RulesFor(source_.vendor)),
      finish_(finish),
      watchers_(WatcherPaths::FromEnvironment(parts.config)) {
  while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
  if (IsMain()) {
    if (std::optional<Shared<ISubagentLister>> lister = side_work_->SubagentLister()) {
      subagents_.emplace(source_.session_id, std::move(*lister), scans_);
    }
  }
  if (std::optional<Shared<const IHarnessTitleStore>> store = parts.title_stores.For(source_)) {
    titles_ = std::make_unique<HarnessTitlePolls>(std::move(*store), static_cast<IHarnessTitlePoster&>(*this),
                                                  parts.time, log, beat);
    records_change_time_ = titles_->RecordsChangeTime();
  }
}

RecorderHousekeeping::~RecorderHousekeeping() {
  background_->Detach();
  upload_cancel_.Cancel();
  ReleaseHandedEnd();
}

void RecorderHousekeeping::ClaimHandedEnd() {
  if (handed_end_ || !IsMain() || !HandedSessionEndRequest::HandedOverBy(source_.vendor)) return;
  handed_end_ = HandedSessionEndRequest::ClaimHandedEnd(watchers_, source_.session_id, server_url_, parts_.time);
  if (!handed_end_) return;
  log_.Log(recorder_log::kLogEndHandedOver, source_.vendor);
  finish_.RequestFinish();
}

void RecorderHousekeeping::ReleaseHandedEnd() {
  if (!handed_end_) return;
  HandedSessionEndRequest::Unclaim(*handed_end_);
  handed_end_.reset();
}

asio::awaitable<Result<void>> DetachedSideWork::CarryAsync(std::string session_id, CarriedCall work) {
  if (carrier_ == nullptr) co_return Error::Make(ErrorReason::kCancelled, "The session's recording has ended.");
  co_return co_await carrier_->CarryAsync(std::move(session_id), std::move(work));
}

void RecorderHousekeeping::StartRepoInstructionsUpload(const WatchState& state) {
  upload_started_ = true;
  auto uploader = std::make_shared<RepoInstructionsUploader>(
      source_.session_id, RepoInstructionsParts{.config = parts_.config,
                                                .server_url = parts_.server_url,
                                                .profile = parts_.profile,
                                                .http = parts_.http,
                                                .hashes = parts_.hashes,
                                                .reader = parts_.instructions,
                                                .cache = RepoInstructionsDigestCache::Default(parts_.config),
                                                .time = parts_.time,
                                                .log = *background_,
                                                .carrier = *background_});
  auto run = [](std::shared_ptr<RepoInstructionsUploader> uploader, std::shared_ptr<DetachedSideWork> background,
                RepositoryPayload repository, std::optional<std::string> root,
                CancelToken cancel) -> asio::awaitable<void> {
    co_await uploader->RunAsync(std::move(repository), std::move(root), std::move(cancel));
  };
  Spawn(executor_, "repository instructions upload",
        run(std::move(uploader), background_, *state.repository, PullRequestLinks::PrimaryRoot(state, Cwd()),
            upload_cancel_.Token()));
}

asio::awaitable<std::optional<GeneratedTitle>> RecorderHousekeeping::GenerateTitleAsync(
    std::string first_user_text, std::optional<std::string> first_assistant_text, CancelToken cancel) {
  co_return co_await parts_.titles.GenerateAsync(std::move(first_user_text), std::move(first_assistant_text),
                                                 source_.vendor, log_, std::move(cancel));
}

void RecorderHousekeeping::HandOffTitle(const std::string& transcript_path) {
  parts_.host.HandOffTitle(source_.session_id, source_.vendor, transcript_path);
}

asio::awaitable<void> RecorderHousekeeping::RefreshTranscriptAsync(std::string transcript_path) {
  co_await side_work_->RefreshTranscriptAsync(std::move(transcript_path));
}

std::optional<std::string> RecorderHousekeeping::Cwd() const {
  if (!source_.cwd || source_.cwd->empty()) return std::nullopt;
  return source_.cwd;
}

asio::awaitable<std::optional<RepositoryPayload>> RecorderHousekeeping::DetectAsync() {
  co_return co_await RepositoryDetection::DetectRepositoryAsync(parts_.router, parts_.config, *Cwd(), parts_.time,
                                                                std::nullopt, true, parts_.runner);
}

asio::awaitable<std::optional<RepositoryPayload>> RecorderHousekeeping::ResolveAsync(std::string root) {
  co_return co_await RepositoryDetection::DetectRepositoryAsync(parts_.router, parts_.config, std::move(root),
                                                                parts_.time, std::nullopt, true, parts_.runner);
}

asio::awaitable<void> RecorderHousekeeping::ScanForEvidenceAsync(WatchState& state, SessionRepositories& followed) {
  followed.repo_evidence.emplace(static_cast<IRepositoryResolver&>(*this));
  Result<SharedLineReader> reader = SharedLineReader::Open(source_.transcript_path);
  // A transcript that cannot be read ends the scan quietly.
  if (!reader) co_return;
  ThrottledBeat beat(beat_, parts_.time);
  constexpr size_t kLinesPerRead = 256;
  while (true) {
    std::vector<std::string> lines = co_await RunOnPool([&reader] {
      std::vector<std::string> read;
      while (read.size() < kLinesPerRead) {
        std::optional<std::string> line = reader->Next();
        if (!line) break;
        read.push_back(std::move(*line));
      }
      return read;
    });
    if (lines.empty()) co_return;
    co_await SessionLineObservers::ApplyEvidenceScanAsync(state, source_.vendor, lines, false, &beat);
    if (followed.repo_evidence->Done()) co_return;
  }
}

asio::awaitable<void> RecorderHousekeeping::PrepareAsync(WatchState& state, CancelToken) {
  co_await side_work_->PrepareAsync(state);
  if (titles_) state.title_tracker.emplace(records_change_time_);
  if (source_.skip_title) state.titles_off = true;
  if (Cwd()) {
    state.repository = co_await DetectAsync();
    state.last_repo_detection = parts_.time.UtcNow();
  }
  state.commits = co_await parts_.host.ObserveCommitsAsync(source_.session_id, source_.subagent_id, Cwd());
  state.last_commit_check = parts_.time.UtcNow();
  const auto repositories = state.vendor->Repositories();
  if (rules_.follows_session_repositories && IsMain() && repositories) {
    SessionRepositories& followed = *repositories;
    const std::optional<std::string> root = Cwd() ? GitRepository::FindRoot(*Cwd()) : std::nullopt;
    followed.Follow(root, source_.transcript_path);
    if (!root) co_await ScanForEvidenceAsync(state, followed);
  }
}

asio::awaitable<void> RecorderHousekeeping::BeforeDrainAsync(WatchState& state, CancelToken cancel) {
  if (Cwd() && parts_.time.UtcNow() - state.last_repo_detection > kRepoRedetectAfter) {
    std::optional<RepositoryPayload> detected = co_await DetectAsync();
    // A failed detection never clears a repository the transcript showed.
    if (detected || !state.repository_from_evidence) state.repository = std::move(detected);
    state.last_repo_detection = parts_.time.UtcNow();
  }
  if (IsMain() && !upload_started_ && state.repository && state.repository->owner &&
      !state.repository->owner->empty() && state.repository->repo_name && !state.repository->repo_name->empty()) {
    executor_ = co_await asio::this_coro::executor;
    StartRepoInstructionsUpload(state);
  }
  if (state.commits.kind() != CommitObservation::Kind::kCovered &&
      parts_.time.UtcNow() - state.last_commit_check > kCommitRecheckAfter) {
    const bool covered = co_await parts_.host.CoversCommitsAsync(source_.session_id, Cwd());
    // A hook that now covers a main session's repository starts its commits
    // being read; anything else is only rechecked.
    const std::optional<SessionId> id = SessionId::Parse(source_.session_id);
    if (covered && IsMain() && id && state.commits.kind() == CommitObservation::Kind::kUncovered) {
      state.commits = CommitObservation::Covered(SessionCommits::Of(parts_.config, *id));
    } else {
      state.commits = CommitObservation::Rechecked(state.commits, covered);
    }
    state.last_commit_check = parts_.time.UtcNow();
  }
  if (const auto repositories = state.vendor->Repositories()) {
    SessionRepositories& followed = *repositories;
    if (parts_.time.UtcNow() - followed.last_checkout_observation >= kCheckoutObservationInterval) {
      links_.ObserveSubagentCheckouts(state, false);
      followed.last_checkout_observation = parts_.time.UtcNow();
    }
    if (PullRequestLinks::SecondaryProbeDue(state, parts_.time.UtcNow())) {
      co_await links_.LinkSecondaryPullRequestsAsync(state, source_.session_id, kDrainBudget, cancel);
      followed.last_secondary_probe = parts_.time.UtcNow();
    }
  }
  if (!state.created_pull_requests.empty() && parts_.time.UtcNow() >= state.next_created_link_at) {
    co_await links_.LinkCreatedPullRequestsAsync(state, source_.session_id, kDrainBudget, cancel, false);
    state.next_created_link_at =
        state.created_pull_requests.empty() ? WatchState::TimePoint{} : parts_.time.UtcNow() + kCreatedLinkRetry;
  }
  if (IsMain() && TranscriptTitleLines::MayNeedHarnessTitles(source_.vendor) && !state.harness_titles_recorded &&
      parts_.time.UtcNow() - state.last_title_probe >= kTitleProbeInterval) {
    state.last_title_probe = parts_.time.UtcNow();
    state.harness_titles_recorded = co_await ProbeHarnessTitlesAsync(cancel);
  }
  if (titles_ && state.last_title_poll == WatchState::TimePoint{}) {
    state.last_title_poll = parts_.time.UtcNow();
    co_await titles_->PostHarnessTitleAsync(state, cancel, false, kDrainBudget);
  }
}

asio::awaitable<void> RecorderHousekeeping::AfterDrainAsync(WatchState& state, const std::string& transcript_path,
                                                            const std::vector<std::string>& lines, CancelToken cancel) {
  if (titles_ && (!lines.empty() || parts_.time.UtcNow() - state.last_title_poll >= kIdleTitlePoll)) {
    state.last_title_poll = parts_.time.UtcNow();
    co_await titles_->PostHarnessTitleAsync(state, cancel, false, kDrainBudget);
  }
  if (subagents_) co_await subagents_->ScanAsync(transcript_path, lines, cancel);
  co_await side_work_->AfterDrainAsync(state, transcript_path, lines, cancel);
  ClaimHandedEnd();
}

asio::awaitable<void> RecorderHousekeeping::AfterFinalDrainAsync(WatchState& state,
                                                                 const std::vector<std::string>& lines,
                                                                 Clock::SteadyTime stopped_at, CancelToken cancel) {
  auto remaining = [&] {
    return std::chrono::duration_cast<milliseconds>(kFinalBudget - (parts_.time.SteadyNow() - stopped_at));
  };
  // A scan that reads the drained lines reads the final ones too.
  if (subagents_ && subagents_->ScansFinalLines()) {
    co_await subagents_->ScanAsync(source_.transcript_path, lines, cancel);
  }
  if (titles_) co_await titles_->PostHarnessTitleAsync(state, cancel, true, remaining());
  co_await links_.LinkCreatedPullRequestsAsync(state, source_.session_id, remaining(), cancel, true);
  links_.ObserveSubagentCheckouts(state, true);
  co_await links_.LinkSecondaryPullRequestsAsync(state, source_.session_id, remaining(), cancel);
  // The recording has drained its last lines: the end may go out now.
  ReleaseHandedEnd();
}

asio::awaitable<std::optional<bool>> RecorderHousekeeping::ProbeHarnessTitlesAsync(CancelToken cancel) {
  std::string base = parts_.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Result<std::optional<bool>> answer = co_await HarnessTitleClient::ServerRecordsHarnessTitlesAsync(
      parts_.http.ForBackground(), parts_.time, std::move(base), kTitleProbeLimit, cancel);
  // It fails only with the caller's cancellation.
  co_return answer ? *answer : std::nullopt;
}

}  // namespace drav

namespace drav {

asio::awaitable<Result<HarnessTitleOutcome>> RecorderHousekeeping::PostAsync(HarnessTitlePost post,
                                                                             milliseconds remaining,
                                                                             CancelToken cancel) {
  if (remaining <= milliseconds::zero()) co_return HarnessTitleOutcome::kFailed;
  std::string base = parts_.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const Error unknown = Error::Make(ErrorReason::kIo, "The server's answer to this post is unknown.");
  std::optional<Result<HarnessTitleOutcome>> kept;
  const HttpClient client = parts_.http.ForBackground();
  CarriedCall work = [&]() -> asio::awaitable<Result<void>> {
    kept = co_await HarnessTitleClient::PostOrFallBackAsync(client, parts_.time, base, source_.session_id,
                                                            std::move(post), cancel, remaining);
    if (*kept && **kept == HarnessTitleOutcome::kFailed) co_return unknown;
    co_return Result<void>();
  };
  Result<void> carried = co_await carrier_.CarryAsync(source_.session_id, std::move(work));
  if (!carried && !(carried.error() == unknown)) co_return carried.error();
  if (!kept) co_return HarnessTitleOutcome::kFailed;
  co_return *kept;
}

}  // namespace drav
