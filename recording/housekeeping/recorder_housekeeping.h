#pragma once

// The daemon's side work for one recorded source, run by its recorder
// before its first drain, before and after every drain and after its final
// drain: the session's repository (detected at most once a minute), its
// commits, the links of its pull requests, whether the server records
// harness titles, the session's generated title, and a session end that the
// vendor's hook handed over. Every server post runs through the carrier, so
// that the recording transport counts it as a call of the session.
// Loop-only: every hook runs on the recorder's loop, one at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/http/brindaval_server.h"
#include "core/recording/session_commits.h"
#include "core/recording/session_repositories.h"
#include "core/recording/watch_state.h"
#include "core/recording/watcher_paths.h"
#include "core/resume/handed_session_end.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/git_provider_router.h"
#include "recording/housekeeping/harness_titles.h"
#include "recording/housekeeping/post_carrier.h"
#include "recording/housekeeping/pull_request_links.h"
#include "recording/housekeeping/recorder_host_callbacks.h"
#include "recording/housekeeping/repo_instructions_upload.h"
#include "recording/housekeeping/session_titles.h"
#include "recording/recorded_source.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recording_source.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"
#include "recording/vendor_drain_steps.h"
#include "recording/vendor_side_work.h"

namespace drav {

// Which title store of its vendor a source's harness title is read from.
class IHarnessTitleStores {
 public:
  virtual ~IHarnessTitleStores() = default;
  // None: the source has no title store (a subagent never has one).
  virtual std::optional<Shared<const IHarnessTitleStore>> For(const RecordedSource& source) const = 0;
};

// The parts every housekeeping of the daemon shares; each outlives the
// housekeepings made over it.
struct RecorderHousekeepingParts {
  ConfigRoot config;
  std::string server_url;
  // Where gh describes created pull requests.
  std::string home;
  IBrindavalHttpClient& http;
  GitProviderRouter& router;
  CommandRunner& runner;
  IRecorderHost& host;
  const IHarnessTitleStores& title_stores;
  const IEffectiveProfile& profile;
  RepositoryHashes& hashes;
  IRepoInstructionsReader& instructions;
  ISessionTitleGenerator& titles;
  const Clock& time;
  // What the vendors' side work reads beside the transcripts.
  const VendorReadingInputs& vendor_inputs;
};

// The source's log and carrier as background work holds them: once the
// source's side work is gone, lines are dropped and posts refused. Loop-only.
class DetachedSideWork final : public RecorderLog, public PostCarrier {
 public:
  DetachedSideWork(RecorderLog& log, PostCarrier& carrier) : log_(&log), carrier_(&carrier) {}
  void Detach() {
    log_ = nullptr;
    carrier_ = nullptr;
  }
  void Write(std::string_view line) override {
    if (log_ != nullptr) log_->Write(line);
  }
  void Entry(const LogMessage& message, std::string_view text) override {
    if (log_ != nullptr) log_->Entry(message, text);
  }
  boost::asio::awaitable<Result<void>> CarryAsync(std::string session_id, CarriedCall work) override;

 private:
  RecorderLog* log_;
  PostCarrier* carrier_;
};

class RecorderHousekeeping final : public IRecorderHousekeeping,
                                   private IHarnessTitlePoster,
                                   private IRepositoryResolver {
 public:
  static constexpr std::chrono::seconds kRepoRedetectAfter{60};
  static constexpr std::chrono::seconds kCommitRecheckAfter{60};
  static constexpr std::chrono::seconds kDrainBudget{10};
  static constexpr std::chrono::seconds kTitleProbeInterval{30};
  static constexpr std::chrono::seconds kIdleTitlePoll{30};
  static constexpr std::chrono::seconds kTitleProbeLimit{10};
  static constexpr std::chrono::seconds kCreatedLinkRetry{60};
  static constexpr std::chrono::seconds kFinalBudget{3};
  static constexpr std::chrono::seconds kCheckoutObservationInterval{10};

  // `carrier`, `log`, `beat` and `finish` are the source's and outlive the
  // housekeeping.
  RecorderHousekeeping(RecordedSource source, const RecorderHousekeepingParts& parts, PostCarrier& carrier,
                       RecorderLog& log, RecorderBeat& beat, IRecordingFinish& finish);
  // Ends the instructions upload, if one runs, and gives back a handed
  // session end it still holds.
  ~RecorderHousekeeping() override;

  boost::asio::awaitable<void> PrepareAsync(WatchState& state, CancelToken cancel) override;
  // The vendor's side work rebuilds a transcript it keeps elsewhere.
  boost::asio::awaitable<void> RefreshTranscriptAsync(std::string transcript_path) override;
  boost::asio::awaitable<void> BeforeDrainAsync(WatchState& state, CancelToken cancel) override;
  boost::asio::awaitable<void> AfterDrainAsync(WatchState& state, const std::string& transcript_path,
                                               const std::vector<std::string>& lines, CancelToken cancel) override;
  boost::asio::awaitable<void> AfterFinalDrainAsync(WatchState& state, const std::vector<std::string>& lines,
                                                    Clock::SteadyTime stopped_at, CancelToken cancel) override;
  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateTitleAsync(
      std::string first_user_text, std::optional<std::string> first_assistant_text, CancelToken cancel) override;
  // Hands the host the session's id, its vendor and `transcript_path`.
  void HandOffTitle(const std::string& transcript_path) override;
  std::vector<std::string> SpawnedChildKeys() const override {
    if (!subagents_) return {};
    return std::vector<std::string>(subagents_->Children().begin(), subagents_->Children().end());
  }

  // Yes, no, or none while unknown (also when cancelled).
  boost::asio::awaitable<std::optional<bool>> ProbeHarnessTitlesAsync(CancelToken cancel);

 private:
  // One title post as a carried call; a Failed outcome counts as a call
  // whose answer is unknown, and its caller still sees Failed.
  boost::asio::awaitable<Result<HarnessTitleOutcome>> PostAsync(HarnessTitlePost post,
                                                                std::chrono::milliseconds remaining,
                                                                CancelToken cancel) override;
  bool IsMain() const { return !source_.subagent_id.has_value(); }
  void StartRepoInstructionsUpload(const WatchState& state);
  std::optional<std::string> Cwd() const;
  boost::asio::awaitable<std::optional<RepositoryPayload>> DetectAsync();
  // The evidence scanner's question: the repository of a checkout root.
  boost::asio::awaitable<std::optional<RepositoryPayload>> ResolveAsync(std::string root) override;
  // Reads the transcript for the repository a session outside any worked in.
  boost::asio::awaitable<void> ScanForEvidenceAsync(WatchState& state, SessionRepositories& followed);
  // A session end the vendor's hook parked for this session: claimed, it
  // ends the recording.
  void ClaimHandedEnd();
  // Parks the claimed end again for the sweep of handed ends, which posts
  // it once the session has not been resumed.
  void ReleaseHandedEnd();

  RecordedSource source_;
  const RecorderHousekeepingParts& parts_;
  PostCarrier& carrier_;
  RecorderLog& log_;
  RecorderBeat& beat_;
  PullRequestLinks links_;
  bool records_change_time_ = false;
  // With a title store only.
  std::unique_ptr<HarnessTitlePolls> titles_;
  std::shared_ptr<DetachedSideWork> background_;
  CancelSource upload_cancel_;
  boost::asio::any_io_executor executor_;
  bool upload_started_ = false;
  // Without a trailing "/".
  std::string server_url_;
  SubagentScanContext scans_;
  // What the source's vendor adds; its subagent lister reads its state.
  std::unique_ptr<VendorSideWork> side_work_;
  // None: the source is a subagent, or its vendor's sessions are not
  // scanned for subagents.
  std::optional<SubagentScanLoop> subagents_;
  // The fixed facts of the source's vendor.
  const VendorRules& rules_;
  IRecordingFinish& finish_;
  WatcherPaths watchers_;
  std::optional<HandedSessionEndRequest> handed_end_;
};

}  // namespace drav
