#include "daemon/recording/daemon_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <utility>

#include "core/async/await_all.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/shared_read.h"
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
      claims_(sources_, time_, logger_),
      input_logs_(settings_.state_directory, time_, logger_),
      background_(executor),
      ends_(sources_, *this, background_, input_logs_, parts_.session_ends, settings_.run, settings_.claimant_wait,
            settings_.config_root, time_, parts_.writes, logger_),
      restore_(sources_, *this, ends_, background_, input_logs_, probe_, settings_.record_hosted_claude,
               RecorderSpoolPlace{settings_.config_root, settings_.server_url, parts_.writes}, time_, logger_),
      hosting_(RecorderHostingParts{
          .links = parts_.links,
          .housekeeping = parts_.housekeeping,
          .sources = sources_,
          .steps = *this,
          .ends = ends_,
          .input_logs = input_logs_,
          .server = RecorderServer{settings_.server_url.empty() ? std::nullopt
                                                                : std::optional<std::string>(settings_.server_url),
                                   settings_.config_root.Directory()},
          .roots = roots_,
          .vendor_inputs = parts_.vendor_inputs,
          .writes = parts_.writes,
          .binaries = parts_.binaries,
          .time = time_,
          .logger = logger_,
          .executor = executor_}),
      disabling_(
          SessionDisablingParts{.executor = executor_,
                                .sources = sources_,
                                .hosting = hosting_,
                                .background = background_,
                                .spool = RecorderSpoolPlace{settings_.config_root, settings_.server_url, parts_.writes},
                                .time = time_,
                                .logger = logger_}) {}

DaemonRecorder::~DaemonRecorder() = default;

bool DaemonRecorder::Enabled() const { return settings_.record_hosted_claude && probe_.Answer() == true; }

bool DaemonRecorder::Undecided() const { return settings_.record_hosted_claude && !probe_.Answer().has_value(); }

std::string_view DaemonRecorder::OffReason() const {
  if (!settings_.record_hosted_claude) return "recording is off (DRAV_DAEMON_RECORDING is not set)";
  return "the server does not take this daemon's recordings";
}

// ---- recording ----

bool DaemonRecorder::Start(const Entry& entry) {
  const std::string key = entry->source.Key();
  try {
    if (!stopping_ && !entry->leaving && !sources_.IsDisabled(entry->source) &&
        hosting_.Host().TryAdd(entry->source.Recording())) {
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
  // Left unfilled: only what each read wrote is counted, and a zeroed block
  // would keep 64 KB of the calling thread's stack resident.
  std::array<char, 65536> block;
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
  Result<void> finished = co_await hosting_.Host().FinishAsync(key, cancel, for_hook);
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

asio::awaitable<void> DaemonRecorder::ForgetDisabledAsync(RecordedSource source, CancelToken cancel) {
  co_await disabling_.ForgetAsync(std::move(source), std::move(cancel));
}

asio::awaitable<void> DaemonRecorder::EndRunAsync(std::string key, CancelToken cancel) {
  if (hosting_.Made()) (void)co_await hosting_.Host().FinishAsync(std::move(key), std::move(cancel), false);
}

void DaemonRecorder::Silence(const std::string& session_id) { disabling_.Silence(session_id); }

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
  if (!hosting_.Made()) co_return;
  co_await hosting_.Host().StopAllAsync(kStopBound, cancel);
  const std::vector<std::string> active = hosting_.Host().ActiveKeys();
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
  co_await hosting_.CloseAsync();
}

}  // namespace drav
