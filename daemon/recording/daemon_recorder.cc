#include "daemon/recording/daemon_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <utility>

#include "core/async/await_all.h"
#include "core/fs/shared_read.h"
#include "core/harness/hosted_vendor_traits.h"
#include "core/recording/session_ids.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;

DaemonRecorder::DaemonRecorder(asio::any_io_executor executor, DaemonRecorderSettings settings,
                               const RecordingProbe& probe, DaemonRecorderParts parts, TranscriptRoots roots,
                               const Clock& time, Logger logger)
    : executor_(executor),
      settings_(std::move(settings)),
      probe_(probe),
      parts_(parts),
      roots_(std::move(roots)),
      time_(time),
      logger_(std::move(logger)),
      sources_(executor, settings_.daemon_name, settings_.config_root, settings_.state_directory, roots_, time_,
               parts_.writes, logger_),
      input_logs_(settings_.state_directory, time_, logger_),
      background_(executor),
      ends_(sources_, *this, background_, input_logs_, parts_.session_ends, settings_.run, settings_.claimant_wait,
            settings_.config_root, time_, parts_.writes, logger_),
      restore_(sources_, *this, ends_, background_, input_logs_, probe_, settings_.record_hosted_claude,
               RecorderSpoolPlace{settings_.config_root, settings_.server_url, parts_.writes}, time_, logger_) {}

DaemonRecorder::~DaemonRecorder() = default;

bool DaemonRecorder::Enabled() const { return settings_.record_hosted_claude && probe_.Answer() == true; }

bool DaemonRecorder::Undecided() const { return settings_.record_hosted_claude && !probe_.Answer().has_value(); }

std::string_view DaemonRecorder::OffReason() const {
  if (!settings_.record_hosted_claude) return "recording is off (DRAV_DAEMON_RECORDING is not set)";
  return "the server does not take this daemon's recordings";
}

RecorderHost& DaemonRecorder::Host() {
  if (host_) return *host_;
  for (const char* tool : {"git", "gh"}) {
    if (!parts_.binaries.Resolve(tool)) logger_.Log(kLogToolMissing, tool);
  }
  link_ = parts_.links.Create();
  const RecorderServer server{
      settings_.server_url.empty() ? std::nullopt : std::optional<std::string>(settings_.server_url),
      settings_.config_root.Directory()};
  contexts_ = std::make_unique<RecorderHostContexts>(link_->Transport(), parts_.housekeeping, sources_, *this, ends_,
                                                     input_logs_, server, roots_, parts_.cursor_markers, parts_.writes,
                                                     time_, logger_);
  host_ = std::make_unique<RecorderHost>(link_->Transport(), *contexts_, time_, &sources_.Claims(), executor_);
  return *host_;
}

// ---- claims ----

asio::awaitable<bool> DaemonRecorder::ClaimAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  TimeLimit limit = co_await TimeLimit::Start(time_, kClaimGateWait, cancel);
  Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, limit.Token());
  if (!entered) {
    if (!cancel.IsCancelled()) logger_.Log(kLogClaimGaveUp, key);
    co_return false;
  }
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (Entry entry = sources_.Find(key)) co_return !entry->IsLeaving();
  co_return (co_await sources_.TakeAsync(std::move(source), cancel)) != nullptr;
}

bool DaemonRecorder::Holds(const std::string& key) const {
  Entry entry = sources_.Find(key);
  return entry && !entry->IsLeaving();
}

bool DaemonRecorder::HoldsFresh(const std::string& key) const {
  return Holds(key) && sources_.Claims().Read(key) == ClaimFreshness::kFresh && sources_.Claims().Keeps(key);
}

bool DaemonRecorder::ReleaseClaim(const RecordedSource& source) {
  Entry entry = sources_.Find(source.Key());
  if (!entry) return false;
  if (entry->started) return true;
  sources_.Forget(entry);
  return true;
}

// ---- recording ----

bool DaemonRecorder::Start(const Entry& entry) {
  const std::string key = entry->source.Key();
  try {
    if (!stopping_ && !entry->leaving && !sources_.IsDisabled(entry->source) &&
        Host().TryAdd(entry->source.Recording())) {
      entry->started = true;
      if (entry->source.process) ends_.WatchProcesses();
      if (HostedVendorTraits::Of(entry->source.vendor).warms_judge && !entry->source.subagent_id) {
        background_.Spawn("judge warm-up " + key, parts_.warmup.WarmAsync(entry->source, background_.Token()));
      }
      return true;
    }
  } catch (const std::exception& e) {
    logger_.Log(kLogStartFailed, key, e.what());
  }
  sources_.Forget(entry);
  return false;
}

void DaemonRecorder::StartForAgent(const RecordedSource& source) {
  Entry entry = sources_.Find(source.Key());
  if (!entry || entry->IsLeaving()) return;
  if (!entry->started) {
    (void)Start(entry);
    return;
  }
  RecordedSource next = source;
  next.transcript_path = entry->source.transcript_path;
  entry->source = next;
  entry->restored = false;
  (void)sources_.List().TryAdd(next);
  if (source.transcript_path != next.transcript_path) {
    background_.Spawn("recording move " + source.Key(), MoveAsync(entry, source));
  }
}

int32_t DaemonRecorder::CompleteLines(const std::string& path) {
  // A FIFO put where the transcript should be must not hold the loop.
  Result<UniqueFd> opened = OpenRegularFileForRead(path);
  if (!opened) return 0;
  const int fd = opened->get();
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
  if (!sources_.Acceptable(source, true)) {
    logger_.Log(kLogNotRecordable, key);
    co_return false;
  }
  for (;;) {
    Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, cancel);
    if (!entered) co_return false;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    if (Entry entry = sources_.Find(key)) {
      if (entry->leaving) co_return false;
      if (entry->attempt_ended || entry->finishing) {
        held.Dispose();
        if (!co_await entry->settled.Wait(cancel)) co_return false;
        continue;
      }
      co_return true;
    }
    Entry taken = co_await sources_.TakeAsync(source, cancel);
    co_return taken ? Start(taken) : false;
  }
}

void DaemonRecorder::ObserveTranscript(RecordedSource source) {
  Entry entry = sources_.Find(source.Key());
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
    Entry now = sources_.Find(next.Key());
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
    logger_.Log(kLogFinishFailed, key, e.what());
  }
}

asio::awaitable<bool> DaemonRecorder::FinishAsync(std::string key, CancelToken cancel, bool for_hook) {
  Entry entry = sources_.Find(key);
  if (!entry || stopping_ || !entry->started || entry->leaving) co_return false;
  Result<void> finished = co_await Host().FinishAsync(key, cancel, for_hook);
  if (!finished) {
    if (!finished.error().IsCancelled()) logger_.Log(kLogFinishFailed, key, finished.error().message);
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
    for (const Entry& entry : sources_.Snapshot()) {
      const std::string key = entry->source.Key();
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
  LoggedSpoolFailures failures(logger_);
  const TranscriptSpool spool(
      SpoolPartition::Server(settings_.config_root.Path("transcript-spool"), settings_.server_url), time_, failures,
      parts_.writes, kTranscriptSpoolCap);
  spool.Discard(session_id);
}

asio::awaitable<void> DaemonRecorder::ForgetDisabledAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  logger_.Log(kLogDisabled, key);
  co_await sources_.LetGoOfOwnClaimAsync(key, cancel);
  sources_.List().Remove(key);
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
  co_return answer&&* answer ? RecordingDisable::kNotHeld : RecordingDisable::kSendInFlight;
}

asio::awaitable<RecordingDisable> DaemonRecorder::DisableSessionAsync(std::string session_id, CancelToken cancel) {
  std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  if (!canonical) co_return RecordingDisable::kNotHeld;
  std::vector<Entry> selected;
  for (const Entry& entry : sources_.Snapshot()) {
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
      if (sources_.Claims().Keeps(key)) sources_.Claims().Release(key);
      sources_.List().Remove(key);
    } else {
      sources_.Forget(entry);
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

asio::awaitable<void> DaemonRecorder::EndRunAsync(std::string key, CancelToken cancel) {
  if (host_) (void)co_await host_->FinishAsync(std::move(key), std::move(cancel), false);
}

void DaemonRecorder::Silence(const std::string& session_id) {
  if (!link_) return;
  background_.Spawn("recording silence", [](IRecorderLink& link, std::string id) -> asio::awaitable<void> {
    (void)co_await link.Transport().SilenceAsync(id);
  }(*link_, session_id));
}

asio::awaitable<bool> DaemonRecorder::FinishForHookAsync(std::string key, std::optional<ProcessIncarnation> process,
                                                         CancelToken cancel) {
  co_return co_await ends_.FinishForHookAsync(std::move(key), std::move(process), std::move(cancel));
}

// ---- after a restart ----

asio::awaitable<void> DaemonRecorder::RestoreAsync(const IRecordingScope& scope, CancelToken cancel) {
  co_await restore_.RestoreAsync(scope, std::move(cancel));
}

void DaemonRecorder::SettleRestoredAsync(Shared<const IAgentsRunning> running) {
  restore_.SettleRestoredAsync(std::move(running));
}

void DaemonRecorder::SaidNo() { background_.Spawn("recording let every source go", LetEverySourceGoAsync()); }

asio::awaitable<void> DaemonRecorder::LetEverySourceGoAsync() {
  std::vector<asio::awaitable<void>> steps;
  for (const Entry& entry : sources_.Snapshot()) {
    const std::string key = entry->source.Key();
    if (entry->started) {
      steps.push_back(FinishQuietlyAsync(key, background_.Token()));
      continue;
    }
    steps.push_back([](TrackedSources& sources, Entry unstarted, CancelToken cancel) -> asio::awaitable<void> {
      Result<KeyedAsyncGate::Releaser> entered = co_await sources.Gate().EnterAsync(unstarted->source.Key(), cancel);
      if (!entered) co_return;
      KeyedAsyncGate::Releaser held = std::move(*entered);
      sources.Forget(unstarted);
    }(sources_, entry, background_.Token()));
  }
  co_await AwaitAll(std::move(steps));
}

// ---- shutdown ----

asio::awaitable<void> DaemonRecorder::StopAsync(const IRecordingsKeptAtShutdown& kept, CancelToken cancel) {
  stopping_ = true;
  if (!host_) co_return;
  co_await host_->StopAllAsync(kStopBound, cancel);
  const std::vector<std::string> active = host_->ActiveKeys();
  const std::set<std::string> still(active.begin(), active.end());
  for (const Entry& entry : sources_.Snapshot()) {
    if (!entry->started || still.contains(entry->source.Key())) continue;
    if (entry->ending_session) {
      entry->settled.TrySet(Done{});
      continue;
    }
    if (!entry->source.process && (entry->source.agent_id.empty() || !kept.Keeps(entry->source.agent_id))) {
      sources_.Forget(entry);
      continue;
    }
    if (entry->drained_cleanly) {
      RecordedSource drained = entry->source;
      drained.drained = true;
      (void)sources_.List().TryAdd(drained);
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
