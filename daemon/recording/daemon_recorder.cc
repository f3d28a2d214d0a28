#include "daemon/recording/daemon_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/async/await_all.h"
#include "core/fs/path_text.h"
#include "core/harness/disabled_sessions.h"
#include "core/recording/session_ids.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "core/recording/watcher_liveness.h"
#include "daemon/recording/daemon_recorder_log.h"
#include "daemon/recording/daemon_recorder_tracked.h"
#include "recording/input_log_stamper.h"
#include "transcripts/claude/claude_transcript_events.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;

std::string_view ClaimOutcomeName(ClaimOutcome outcome) {
  switch (outcome) {
    case ClaimOutcome::kContended: return "Contended";
    case ClaimOutcome::kTaken: return "Taken";
    case ClaimOutcome::kHeldByWatcher: return "HeldByWatcher";
    case ClaimOutcome::kDisabled: return "Disabled";
  }
  return "Contended";
}

class DaemonRecorder::KeyLog final : public RecorderLog {
 public:
  KeyLog(Logger logger, std::string key) : logger_(std::move(logger)), key_(std::move(key)) {}
  void Write(std::string_view line) override { logger_.Log(kLogRecorder, key_, line); }

 private:
  Logger logger_;
  std::string key_;
};

class DaemonRecorder::NoBeat final : public RecorderBeat {
 public:
  void Beat() override {}
};

DaemonRecorder::DaemonRecorder(asio::any_io_executor executor, DaemonRecorderSettings settings,
                               const RecordingProbe& probe, DaemonRecorderParts parts, TranscriptRoots roots,
                               const Clock& time, Logger logger)
    : executor_(executor),
      settings_(std::move(settings)),
      probe_(probe),
      parts_(parts),
      roots_(std::move(roots)),
      server_{settings_.server_url.empty() ? std::nullopt : std::optional<std::string>(settings_.server_url),
              settings_.config_root.Directory()},
      time_(time),
      logger_(std::move(logger)),
      paths_(WatcherPaths::FromEnvironment(settings_.config_root)),
      claims_(paths_, time_, settings_.daemon_name),
      sources_(settings_.state_directory, time_, logger_),
      input_logs_(settings_.state_directory, time_, logger_),
      background_(executor) {
  if (parts_.links == nullptr || parts_.housekeeping == nullptr || parts_.session_ends == nullptr ||
      parts_.cli == nullptr || parts_.warmup == nullptr || settings_.binaries == nullptr) {
    throw std::invalid_argument(
        "the daemon recorder needs its link, housekeeping, session-end, CLI, warm-up and tool parts");
  }
}

DaemonRecorder::~DaemonRecorder() = default;

bool DaemonRecorder::Enabled() const { return settings_.record_hosted_claude && probe_.Answer() == true; }

bool DaemonRecorder::Undecided() const { return settings_.record_hosted_claude && !probe_.Answer().has_value(); }

void DaemonRecorder::LogKey(const std::string& key, const std::string& message) const {
  logger_.Log(kLogRecorder, key, message);
}

void DaemonRecorder::LogFailure(const LogMessage& message, const std::string& key, const std::string& what) const {
  logger_.LogText(message.level, message.event_id,
                  FormatLogTemplate(message.text_template, {key}) + "\n" + EscapeLogText(what));
}

RecorderHost& DaemonRecorder::Host() {
  if (host_) return *host_;
  for (const char* tool : {"git", "gh"}) {
    if (!settings_.binaries->Resolve(tool)) logger_.Log(kLogToolMissing, tool);
  }
  link_ = parts_.links->Create();
  host_ = std::make_unique<RecorderHost>(link_->Transport(), *this, time_, &claims_, executor_);
  return *host_;
}

DaemonRecorder::Entry DaemonRecorder::Find(const std::string& key) const {
  auto found = tracked_.find(key);
  return found == tracked_.end() ? nullptr : found->second;
}

bool DaemonRecorder::IsCurrent(const Entry& entry) const { return Find(entry->source.Key()) == entry; }

bool DaemonRecorder::MayFinish(const Entry& entry) const {
  return !stopping_ && entry && entry->started && !entry->leaving;
}

bool DaemonRecorder::IsDisabled(const RecordedSource& source) const {
  return DisabledSessions::IsDisabledByPerson(source.session_id, settings_.config_root);
}

bool DaemonRecorder::Acceptable(const RecordedSource& source, bool check_path) const {
  if (!IsPlainFileName(source.session_id) || !IsPlainFileName(source.Key())) return false;
  if (source.subagent_id && !IsPlainFileName(*source.subagent_id)) return false;
  if (!source.agent_id.empty() && !IsPlainFileName(source.agent_id)) return false;
  return !check_path || roots_.AllowsRecording(source.transcript_path);
}

// ---- the host's owner ----

OwnedRecorderContext DaemonRecorder::ContextFor(const RecordingSource& source, RecorderBeat&) {
  // The side work's finish request: the same quiet finish as an agent's.
  class KeyFinish final : public IRecordingFinish {
   public:
    KeyFinish(DaemonRecorder& recorder, std::string key) : recorder_(recorder), key_(std::move(key)) {}
    void RequestFinish() override { recorder_.FinishQuietly(key_); }

   private:
    DaemonRecorder& recorder_;
    std::string key_;
  };
  struct Owned {
    std::unique_ptr<KeyLog> log;
    std::unique_ptr<NoBeat> beat;
    std::unique_ptr<TransportPostCarrier> carrier;
    std::unique_ptr<KeyFinish> finish;
    std::unique_ptr<IRecorderHousekeeping> housekeeping;
  };
  auto owned = std::make_shared<Owned>();
  const std::string key = source.Key();
  owned->log = std::make_unique<KeyLog>(logger_, key);
  owned->beat = std::make_unique<NoBeat>();
  Entry entry = Find(key);
  RecordedSource recorded = entry ? entry->source : RecordedSource{};
  // The host asks only once the link exists: every post of the side work
  // is a call of the session on its transport.
  owned->carrier = std::make_unique<TransportPostCarrier>(link_->Transport());
  owned->finish = std::make_unique<KeyFinish>(*this, key);
  owned->housekeeping =
      parts_.housekeeping->Create(recorded, *owned->log, *owned->beat, *owned->carrier, *owned->finish);
  OwnedRecorderContext context;
  context.context = RecorderContext{.server = &server_,
                                    .housekeeping = owned->housekeeping.get(),
                                    .redaction_clock = &time_,
                                    .log = owned->log.get(),
                                    .beat = owned->beat.get(),
                                    .transcript_roots = &roots_};
  context.owned = owned;
  return context;
}

std::shared_ptr<IRowStamper> DaemonRecorder::StamperFor(const RecordingSource& source) {
  // Only a Claude Code session typed into through the daemon has an input
  // log; every other source's rows go unstamped.
  if (source.vendor == "claude") {
    if (std::shared_ptr<InputLog> log = input_logs_.Find(source.Key())) {
      return std::make_shared<InputLogStamper>(std::move(log), ClaudeTranscriptEvents::Instance(), source.session_id);
    }
  }
  return std::make_shared<NoStamps>();
}

bool DaemonRecorder::KeepsClaimOffline(const RecordingSource& source) {
  Entry entry = Find(source.Key());
  return !entry || !entry->source.agent_id.empty();
}

// ---- claims ----

asio::awaitable<bool> DaemonRecorder::ClaimAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  TimeLimit limit = co_await TimeLimit::Start(time_, kClaimGateWait, cancel);
  Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, limit.Token());
  if (!entered) {
    if (!cancel.IsCancelled()) logger_.Log(kLogClaimGaveUp, key);
    co_return false;
  }
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (Entry entry = Find(key)) co_return !entry->IsLeaving();
  co_return (co_await TakeAsync(std::move(source), cancel)) != nullptr;
}

bool DaemonRecorder::Holds(const std::string& key) const {
  Entry entry = Find(key);
  return entry && !entry->IsLeaving();
}

bool DaemonRecorder::HoldsFresh(const std::string& key) const {
  return Holds(key) && claims_.Read(key) == ClaimFreshness::kFresh && claims_.Keeps(key);
}

bool DaemonRecorder::ReleaseClaim(const RecordedSource& source) {
  Entry entry = Find(source.Key());
  if (!entry) return false;
  if (entry->started) return true;
  Forget(entry);
  return true;
}

DaemonRecorder::Entry DaemonRecorder::Track(RecordedSource source) {
  auto entry = std::make_shared<Tracked>(executor_, std::move(source));
  tracked_[entry->source.Key()] = entry;
  return entry;
}

asio::awaitable<DaemonRecorder::Entry> DaemonRecorder::TakeAsync(RecordedSource source, CancelToken cancel) {
  if (!Acceptable(source, false)) {
    LogKey(source.Key(), "its ids name no plain file, so it is not claimed");
    co_return nullptr;
  }
  for (int attempt = 1; attempt <= kClaimTries; ++attempt) {
    const auto [outcome, held_by_us] = co_await TakeOnceAsync(source);
    (void)held_by_us;
    if (outcome == ClaimOutcome::kTaken) {
      if (sources_.TryAdd(source)) co_return Track(std::move(source));
      claims_.Release(source.Key());
      co_return nullptr;
    }
    if (outcome != ClaimOutcome::kContended) co_return nullptr;
    if (attempt == kClaimTries) break;
    if (!co_await time_.Wait(kClaimRetry, cancel)) co_return nullptr;
  }
  co_return nullptr;
}

asio::awaitable<std::pair<ClaimOutcome, bool>> DaemonRecorder::TakeOnceAsync(const RecordedSource& source) {
  if (IsDisabled(source)) co_return std::pair{ClaimOutcome::kDisabled, false};
  const std::string key = source.Key();
  ClaimOutcome outcome = ClaimOutcome::kContended;
  bool held_by_us = false;
  try {
    const bool locked = co_await WatcherLiveness::WithSpawnLock(paths_, key, [&]() -> asio::awaitable<void> {
      held_by_us = claims_.Holder(key) == settings_.daemon_name;
      if (WatcherLiveness::PidAlive(paths_, key)) {
        outcome = ClaimOutcome::kHeldByWatcher;
        claims_.ReleaseIfHeldBy(key, settings_.daemon_name);
      } else {
        outcome = claims_.TryTake(key, settings_.daemon_name, !source.agent_id.empty()) ? ClaimOutcome::kTaken
                                                                                          : ClaimOutcome::kContended;
      }
      co_return;
    });
    (void)locked;  // a busy lock leaves the try contended
  } catch (const std::exception& e) {
    LogFailure(kLogClaimFailed, key, e.what());
    outcome = ClaimOutcome::kContended;
  }
  co_return std::pair{outcome, held_by_us};
}

asio::awaitable<void> DaemonRecorder::LetGoOfOwnClaimAsync(std::string key, CancelToken cancel) {
  for (int attempt = 1; attempt <= kClaimTries; ++attempt) {
    bool ran = false;
    try {
      ran = co_await WatcherLiveness::WithSpawnLock(paths_, key, [&]() -> asio::awaitable<void> {
        claims_.ReleaseIfHeldBy(key, settings_.daemon_name);
        co_return;
      });
    } catch (const std::exception& e) {
      LogFailure(kLogClaimFailed, key, e.what());
    }
    if (ran || attempt == kClaimTries) co_return;
    if (!co_await time_.Wait(kClaimRetry, cancel)) co_return;
  }
}

void DaemonRecorder::Forget(const Entry& entry) {
  const std::string key = entry->source.Key();
  if (IsCurrent(entry)) tracked_.erase(key);
  if (claims_.Keeps(key)) claims_.Release(key);
  sources_.Remove(key);
  entry->settled.TrySet(Done{});
}

// ---- recording ----

bool DaemonRecorder::Start(const Entry& entry) {
  const std::string key = entry->source.Key();
  try {
    if (!stopping_ && !entry->leaving && !IsDisabled(entry->source) && Host().TryAdd(entry->source.Recording())) {
      entry->started = true;
      if (entry->source.process) WatchProcesses();
      if (entry->source.vendor == "claude" && !entry->source.subagent_id) {
        background_.Spawn("judge warm-up " + key, parts_.warmup->WarmAsync(entry->source, background_.Token()));
      }
      return true;
    }
  } catch (const std::exception& e) {
    LogFailure(kLogStartFailed, key, e.what());
  }
  Forget(entry);
  return false;
}

void DaemonRecorder::StartForAgent(const RecordedSource& source) {
  Entry entry = Find(source.Key());
  if (!entry || entry->IsLeaving()) return;
  if (!entry->started) {
    (void)Start(entry);
    return;
  }
  RecordedSource next = source;
  next.transcript_path = entry->source.transcript_path;
  entry->source = next;
  entry->restored = false;
  (void)sources_.TryAdd(next);
  if (source.transcript_path != next.transcript_path) {
    background_.Spawn("recording move " + source.Key(), MoveAsync(entry, source));
  }
}

int32_t DaemonRecorder::CompleteLines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 65536> block{};
  int64_t lines = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      lines = 0;
      break;
    }
    if (got == 0) break;
    lines += std::count(block.data(), block.data() + got, '\n');
  }
  ::close(fd);
  return static_cast<int32_t>(std::min<int64_t>(lines, INT32_MAX));
}

std::shared_ptr<InputLog> DaemonRecorder::InputLogForNewProcess(const RecordedSource& source) {
  std::shared_ptr<InputLog> log = input_logs_.Open(source.Key());
  log->ResetForNewProcess(CompleteLines(source.transcript_path));
  return log;
}

asio::awaitable<bool> DaemonRecorder::TryRecordAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  // A local client names the transcript: only one the recorder may read.
  if (!Acceptable(source, true)) {
    LogKey(key, "its ids or its transcript path are not ones the recorder may take, so it is not claimed");
    co_return false;
  }
  for (;;) {
    Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, cancel);
    if (!entered) co_return false;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    if (Entry entry = Find(key)) {
      if (entry->leaving) co_return false;
      if (entry->attempt_ended || entry->finishing) {
        held.Dispose();
        if (!co_await entry->settled.Wait(cancel)) co_return false;
        continue;
      }
      co_return true;
    }
    Entry taken = co_await TakeAsync(source, cancel);
    co_return taken ? Start(taken) : false;
  }
}

void DaemonRecorder::ObserveTranscript(RecordedSource source) {
  Entry entry = Find(source.Key());
  if (!entry || entry->source.transcript_path == source.transcript_path) return;
  if (::access(entry->source.transcript_path.c_str(), F_OK) == 0) return;
  source.skip_title = entry->source.skip_title;
  background_.Spawn("recording move " + source.Key(), MoveAsync(entry, std::move(source)));
}

asio::awaitable<void> DaemonRecorder::MoveAsync(Entry entry, RecordedSource next) {
  const std::string move_key = next.agent_id.empty() ? next.Key() : next.agent_id;
  Completion<Done> done(executor_);
  auto registered = moves_.emplace(move_key, done);
  Result<KeyedAsyncGate::Releaser> entered = co_await finish_gate_.EnterAsync(move_key);
  if (entered) {
    KeyedAsyncGate::Releaser held = std::move(*entered);
    const std::string key = entry->source.Key();
    logger_.Log(kLogTranscriptMoved, key, next.transcript_path);
    (void)co_await FinishAsync(key, CancelToken(), false);
    const bool started = co_await TryRecordAsync(next, CancelToken());
    Entry now = Find(next.Key());
    if (started && entry->finishing && now && now->source.agent_id == next.agent_id && !now->finishing) {
      now->finishing = true;
      FinishQuietly(next.Key());
    }
  }
  moves_.erase(registered);
  done.TrySet(Done{});
}

void DaemonRecorder::FinishQuietly(std::string key) {
  background_.Spawn("recording finish " + key, FinishQuietlyAsync(std::move(key), background_.Token()));
}

asio::awaitable<void> DaemonRecorder::FinishQuietlyAsync(std::string key, CancelToken cancel) {
  try {
    (void)co_await FinishAsync(key, std::move(cancel), false);
  } catch (const std::exception& e) {
    LogFailure(kLogFinishFailed, key, e.what());
  }
}

asio::awaitable<bool> DaemonRecorder::FinishAsync(std::string key, CancelToken cancel, bool for_hook) {
  Entry entry = Find(key);
  if (!entry || stopping_ || !entry->started || entry->leaving) co_return false;
  Result<void> finished = co_await Host().FinishAsync(key, cancel, for_hook);
  if (!finished) {
    if (!finished.error().IsCancelled()) LogFailure(kLogFinishFailed, key, finished.error().message);
    co_return false;
  }
  co_return static_cast<bool>(co_await entry->settled.Wait(cancel));
}

asio::awaitable<void> DaemonRecorder::FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds bound) {
  // Once the background tasks are stopping (the daemon's shutdown stopped and
  // disposed the recorder before its agents are cleaned up) nothing starts
  // the finish, and waiting for it would only spend the whole bound.
  if (background_.Token().IsCancelled()) co_return;
  Completion<Done> done(executor_);
  background_.Spawn("recording finish agent " + agent_id,
                    [](DaemonRecorder* self, std::string id, Completion<Done> finished) -> asio::awaitable<void> {
                      co_await self->FinishUnderGateAsync(std::move(id));
                      finished.TrySet(Done{});
                    }(this, agent_id, done));
  TimeLimit limit = co_await TimeLimit::Start(time_, bound, CancelToken());
  (void)co_await done.Wait(limit.Token());
}

asio::awaitable<void> DaemonRecorder::FinishUnderGateAsync(std::string agent_id) {
  std::vector<asio::awaitable<void>> finishes;
  {
    Result<KeyedAsyncGate::Releaser> entered = co_await finish_gate_.EnterAsync(agent_id, background_.Token());
    if (!entered) co_return;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    for (const auto& [key, entry] : tracked_) {
      if (entry->source.agent_id != agent_id || !entry->started || entry->finishing || entry->leaving) continue;
      entry->finishing = true;
      finishes.push_back(FinishQuietlyAsync(key, background_.Token()));
    }
  }
  co_await AwaitAll(std::move(finishes));
  for (;;) {
    std::vector<Completion<Done>> pending;
    auto [first, last] = moves_.equal_range(agent_id);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
    if (pending.empty()) co_return;
    for (const Completion<Done>& move : pending) {
      if (!co_await move.Wait(background_.Token())) co_return;
    }
  }
}

void DaemonRecorder::DiscardSpool(const std::string& session_id) const {
  const TranscriptSpool spool(SpoolPartition::Server(settings_.config_root.Path("transcript-spool"), settings_.server_url),
                              time_, TranscriptSpool::StandardErrorSink(), kTranscriptSpoolCap);
  spool.Discard(session_id);
}

asio::awaitable<void> DaemonRecorder::ForgetDisabledAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  logger_.Log(kLogDisabled, key);
  co_await LetGoOfOwnClaimAsync(key, cancel);
  sources_.Remove(key);
  DiscardSpool(source.session_id);
}

asio::awaitable<RecordingDisable> DaemonRecorder::SettledAsync(std::string session_id, CancelToken cancel) {
  if (!link_) co_return RecordingDisable::kNotHeld;
  Completion<bool> silenced(executor_);
  background_.Spawn("recording silence",
                    [](IRecorderLink& link, std::string id, Completion<bool> answer) -> asio::awaitable<void> {
                      answer.TrySet(co_await link.Transport().SilenceAsync(id));
                    }(*link_, session_id, silenced));
  TimeLimit limit = co_await TimeLimit::Start(time_, kDisableBound, cancel);
  Result<bool> answer = co_await silenced.Wait(limit.Token());
  co_return answer && *answer ? RecordingDisable::kNotHeld : RecordingDisable::kSendInFlight;
}

asio::awaitable<RecordingDisable> DaemonRecorder::DisableSessionAsync(std::string session_id, CancelToken cancel) {
  std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  if (!canonical) co_return RecordingDisable::kNotHeld;
  std::vector<Entry> selected;
  for (const auto& [key, entry] : tracked_) {
    if (SessionIds::Canonical(entry->source.session_id) == canonical) selected.push_back(entry);
  }
  if (selected.empty()) co_return co_await SettledAsync(*canonical, std::move(cancel));
  for (const Entry& entry : selected) entry->leaving = true;

  Completion<bool> silenced(executor_);
  if (link_) {
    background_.Spawn("recording silence",
                      [](IRecorderLink& link, std::string id, Completion<bool> answer) -> asio::awaitable<void> {
                        answer.TrySet(co_await link.Transport().SilenceAsync(id));
                      }(*link_, *canonical, silenced));
  } else {
    silenced.TrySet(true);
  }
  std::vector<Completion<Done>> stopped;
  for (const Entry& entry : selected) {
    const std::string key = entry->source.Key();
    if (entry->started && host_) {
      stopped.push_back(host_->AbandonAsync(key));
      if (claims_.Keeps(key)) claims_.Release(key);
      sources_.Remove(key);
    } else {
      Forget(entry);
    }
  }
  DiscardSpool(*canonical);

  TimeLimit limit = co_await TimeLimit::Start(time_, kDisableBound, cancel);
  bool all_stopped = true;
  for (const Completion<Done>& stop : stopped) {
    if (!co_await stop.Wait(limit.Token())) all_stopped = false;
  }
  Result<bool> answer = co_await silenced.Wait(limit.Token());
  if (all_stopped && answer) co_return *answer ? RecordingDisable::kStopped : RecordingDisable::kSendInFlight;
  co_return all_stopped ? RecordingDisable::kSendInFlight : RecordingDisable::kStillStopping;
}

// ---- the process-exit watch ----

void DaemonRecorder::WatchProcesses() {
  if (std::exchange(watching_, true)) return;
  background_.Spawn("recording process watch", WatchProcessesAsync(background_.Token()));
}

asio::awaitable<void> DaemonRecorder::WatchProcessesAsync(CancelToken cancel) {
  for (;;) {
    if (!co_await time_.Wait(kProcessCheck, cancel)) co_return;
    try {
      FinishExitedProcesses();
    } catch (const std::exception& e) {
      logger_.LogText(kLogProcessCheckFailed.level, kLogProcessCheckFailed.event_id,
                      std::string(kLogProcessCheckFailed.text_template) + "\n" + EscapeLogText(e.what()));
    }
  }
}

void DaemonRecorder::FinishExitedProcesses() {
  std::vector<Entry> snapshot;
  for (const auto& [key, entry] : tracked_) snapshot.push_back(entry);
  for (const Entry& entry : snapshot) {
    if (!entry->source.process || !entry->started || entry->IsLeaving()) continue;
    const ProcessIncarnation process = *entry->source.process;
    if (!process.HasExited()) continue;
    if (!TryFollowClaimant(entry, process)) EndExited(entry, process);
  }
}

// ---- shutdown ----

asio::awaitable<void> DaemonRecorder::StopAsync(const IRecordingsKeptAtShutdown& kept, CancelToken cancel) {
  stopping_ = true;
  if (!host_) co_return;
  co_await host_->StopAllAsync(kStopBound, cancel);
  const std::vector<std::string> active = host_->ActiveKeys();
  const std::set<std::string> still(active.begin(), active.end());
  std::vector<Entry> snapshot;
  for (const auto& [key, entry] : tracked_) snapshot.push_back(entry);
  for (const Entry& entry : snapshot) {
    if (!entry->started || still.contains(entry->source.Key())) continue;
    if (entry->ending_session) {
      entry->settled.TrySet(Done{});
      continue;
    }
    if (!entry->source.process &&
        (entry->source.agent_id.empty() || !kept.Keeps(entry->source.agent_id))) {
      Forget(entry);
      continue;
    }
    if (entry->drained_cleanly) {
      RecordedSource drained = entry->source;
      drained.drained = true;
      (void)sources_.TryAdd(drained);
    }
    entry->settled.TrySet(Done{});
  }
}

asio::awaitable<void> DaemonRecorder::DisposeAsync() {
  if (std::exchange(disposed_, true)) co_return;
  co_await background_.Stop();
  if (host_) co_await host_->CloseAsync();
  if (link_) co_await link_->DisposeAsync();
}

}  // namespace drav
