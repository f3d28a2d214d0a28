#include "recording/recorder_host.h"
#include "recording/recorder_log.h"

#include <cmath>

#include "core/config/config_root.h"
#include "core/recording/transcript_spool.h"
#include "recording/recorder_beats.h"
#include "recording/transcript_recorder.h"

namespace drav {

struct RecorderHost::Entry {
  explicit Entry(RecordingSource s, const boost::asio::any_io_executor& executor)
      : done(executor), source(std::move(s)) {}
  CancelSource run;
  CancelSource drain;
  Completion<Done> done;
  RecordingSource source;
  // The first attempt's context: the run's log, detaches and markers.
  std::optional<OwnedRecorderContext> context;
  bool stop_requested = false;
  bool removed = false;
  bool abandoned = false;
};

// Beats the source's claim file (while the hub is up, or always for a
// source whose owner keeps the claim offline).
class RecorderHost::ClaimBeat final : public RecorderBeat {
 public:
  ClaimBeat(const RecorderClaims* claims, const IRecorderTransport& transport, std::string key, bool keep_offline)
      : claims_(claims), transport_(transport), key_(std::move(key)), keep_offline_(keep_offline) {}
  void Beat() override {
    if (claims_ == nullptr) return;
    try {
      if (keep_offline_ || transport_.IsConnected()) claims_->Beat(key_);
    } catch (...) {
      // A claim that cannot be beaten is found by the recorder's claim check.
    }
  }

 private:
  const RecorderClaims* claims_;
  const IRecorderTransport& transport_;
  std::string key_;
  bool keep_offline_;
};

class RecorderHost::AttemptOwner final : public IRecorderOwner {
 public:
  AttemptOwner(RecorderHost& host, std::shared_ptr<Entry> entry, std::shared_ptr<RecorderAttempt> liveness)
      : host_(host), entry_(std::move(entry)), liveness_(std::move(liveness)) {}
  bool IsAbandoned() const override { return entry_->abandoned || liveness_->Superseded(); }
  void OnConnectAbandoned(Completion<int32_t> connect) override {
    host_.runs_.Spawn("recorder late connect", host_.DetachOnceLandedAsync(entry_->source, std::move(connect)));
  }

 private:
  RecorderHost& host_;
  std::shared_ptr<Entry> entry_;
  std::shared_ptr<RecorderAttempt> liveness_;
};

// What one attempt's recorder leans on; the recorder keeps it alive, so its
// background work never outlives it.
struct AttemptParts {
  std::unique_ptr<RecorderBeat> claim_beat;  // first: the liveness passes its beats on to it
  std::shared_ptr<RecorderAttempt> liveness;
  std::optional<OwnedRecorderContext> context;
  std::unique_ptr<GuardedRecorderLog> log;
  std::optional<Shared<IRowStamper>> stamper;  // none: the rows go unstamped
  std::unique_ptr<IRecorderOwner> owner;
};

struct RecorderHost::Attempt {
  std::shared_ptr<AttemptParts> parts;
  std::shared_ptr<TranscriptRecorder> recorder;
};

struct RecorderHost::Operation {
  explicit Operation(const boost::asio::any_io_executor& executor) : done(executor) {}
  Completion<Done> done;
  std::optional<Error> failure;
};

RecorderHost::RecorderHost(IRecorderTransport& transport, IRecorderHostOwner& owner, const Clock& time,
                           const RecorderClaims* claims, boost::asio::any_io_executor executor)
    : transport_(transport), owner_(owner), time_(time), claims_(claims), executor_(executor), runs_(executor) {
  transport_.Subscribe(*this);
}

RecorderHost::~RecorderHost() { transport_.Unsubscribe(*this); }

RecorderLog* RecorderHost::LogOf(const Entry& entry) { return entry.context ? &entry.context->context.log : nullptr; }

bool RecorderHost::TryAdd(const RecordingSource& source) {
  if (stopping_all_ || entries_.contains(source.Key())) return false;
  auto entry = std::make_shared<Entry>(source, executor_);
  entries_.emplace(source.Key(), entry);
  std::shared_ptr<Attempt> attempt;
  try {
    attempt = Create(entry);
  } catch (...) {
    Remove(entry);
    throw;
  }
  runs_.Spawn("recording " + source.Key(), RunAsync(entry, attempt));
  return true;
}

std::shared_ptr<RecorderHost::Attempt> RecorderHost::Create(const std::shared_ptr<Entry>& entry) {
  auto attempt = std::make_shared<Attempt>();
  attempt->parts = std::make_shared<AttemptParts>();
  bool keep_offline = true;
  try {
    keep_offline = owner_.KeepsClaimOffline(entry->source);
  } catch (...) {
    keep_offline = true;
  }
  attempt->parts->claim_beat = std::make_unique<ClaimBeat>(claims_, transport_, entry->source.Key(), keep_offline);
  attempt->parts->liveness = std::make_shared<RecorderAttempt>(time_, *attempt->parts->claim_beat);
  const OwnedRecorderContext& attempt_context =
      attempt->parts->context.emplace(owner_.ContextFor(entry->source, *attempt->parts->liveness));
  if (!entry->context) entry->context.emplace(attempt_context);
  attempt->parts->log = std::make_unique<GuardedRecorderLog>(&attempt_context.context.log);
  const RecorderContext& owned = attempt_context.context;
  const RecorderContext recorder_context{.server = owned.server,
                                         .housekeeping = owned.housekeeping,
                                         .redaction_clock = owned.redaction_clock,
                                         .log = *attempt->parts->log,
                                         .beat = *attempt->parts->liveness,
                                         .transcript_roots = owned.transcript_roots,
                                         .vendor_inputs = owned.vendor_inputs,
                                         .writes = owned.writes};
  attempt->parts->stamper = owner_.StamperFor(entry->source);
  attempt->parts->owner = std::make_unique<AttemptOwner>(*this, entry, attempt->parts->liveness);
  std::optional<std::reference_wrapper<IRowStamper>> stamper;
  if (attempt->parts->stamper) stamper.emplace(attempt->parts->stamper->get());
  attempt->recorder = TranscriptRecorder::Create(entry->source, transport_, stamper, time_, recorder_context, claims_,
                                                 *attempt->parts->owner, executor_, attempt->parts);
  attempt->recorder->Connection().SetFailsOnLostRegistration(true);
  if (entry->stop_requested) attempt->recorder->RequestServerStop();
  return attempt;
}

std::shared_ptr<RecorderHost::Operation> RecorderHost::Start(std::string name,
                                                             boost::asio::awaitable<Result<void>> task) {
  auto operation = std::make_shared<Operation>(executor_);
  runs_.Spawn(std::move(name),
              [](std::shared_ptr<Operation> operation,
                 boost::asio::awaitable<Result<void>> task) -> boost::asio::awaitable<void> {
                try {
                  Result<void> result = co_await std::move(task);
                  if (!result) operation->failure = result.error();
                } catch (const std::exception& failure) {
                  operation->failure = Error::Make(ErrorReason::kInvalidOperation, failure.what());
                }
                operation->done.TrySet(Done{});
              }(operation, std::move(task)));
  return operation;
}

std::vector<std::string> RecorderHost::ActiveKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  return keys;
}

void RecorderHost::OnStopRequested(const std::string& key, const std::string&) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  found->second->stop_requested = true;
  CancelOffThread(found->second->run, executor_);
}

boost::asio::awaitable<Result<void>> RecorderHost::FinishAsync(std::string key, CancelToken cancel,
                                                               bool stop_requested) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) co_return Result<void>();
  std::shared_ptr<Entry> entry = found->second;
  if (stop_requested) {
    entry->stop_requested = true;
    CancelOffThread(entry->run, executor_);
  } else {
    entry->run.Cancel();
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<Done> done = co_await entry->done.Wait(cancel);
  if (!done) co_return done.error();
  co_return Result<void>();
}

Completion<Done> RecorderHost::AbandonAsync(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return Completion<Done>::Completed(executor_, Done{});
  const std::shared_ptr<Entry>& entry = found->second;
  entry->abandoned = true;
  CancelOffThread(entry->run, executor_);
  CancelOffThread(entry->drain, executor_);
  return entry->done;
}

boost::asio::awaitable<bool> RecorderHost::EndsBeatingAsync(const Operation& operation, const Attempt& attempt,
                                                            const Entry& entry) {
  while (true) {
    if (co_await attempt.parts->liveness->EndsBeatingAsync(operation.done, kSilenceBound)) co_return true;
    if (transport_.IsConnected() || entry.abandoned) co_return false;
    attempt.parts->liveness->Excuse();
  }
}

Error RecorderHost::Supersede(const Entry& entry, const std::shared_ptr<Attempt>& attempt,
                              const std::shared_ptr<Operation>& operation, const std::string& reason) {
  const auto quiet = time_.SteadyNow() - attempt->parts->liveness->LastBeat();
  const std::string message = "Recording " + entry.source.Key() + " went " +
                              std::to_string(std::llround(std::chrono::duration<double>(quiet).count())) +
                              "s without a beat";
  attempt->parts->liveness->MarkSuperseded();
  attempt->recorder->Supersede();
  // Disposed only once its operation has completed.
  runs_.Spawn(
      "superseded recorder",
      [](std::shared_ptr<Attempt> attempt, std::shared_ptr<Operation> operation) -> boost::asio::awaitable<void> {
        co_await operation->done.Wait();
        attempt->recorder->Dispose();
      }(attempt, operation));
  Log(entry, recorder_log::kLogSuperseded, message, reason);
  return Error::Make(ErrorReason::kTimeout, message);
}

Error RecorderHost::GiveUpDrain(const std::shared_ptr<Entry>& entry, const std::shared_ptr<Attempt>& attempt,
                                const std::shared_ptr<Operation>& operation) {
  Error failure =
      Supersede(*entry, attempt, operation, entry->abandoned ? "it ends here" : "it is marked for import and ends");
  MarkNeedsImport(*entry, "final drain stuck: " + failure.message);
  return failure;
}

void RecorderHost::ReportAttempt(const Entry& entry, const std::shared_ptr<Attempt>& attempt, bool source_ended,
                                 std::optional<Error> failure, bool superseded) {
  try {
    const TranscriptRecorder* reported = superseded || !attempt ? nullptr : attempt->recorder.get();
    if (source_ended && attempt) {
      const bool kept = superseded ? !entry.abandoned : !attempt->recorder->Claim().Lost();
      if (kept) attempt->recorder->RetireAckCursor();
    }
    RecorderAttemptEnded ended;
    ended.source = entry.source;
    ended.source_ended = source_ended;
    ended.lost_claim = entry.abandoned || (reported && reported->Claim().Lost());
    ended.ended_idle = reported && reported->Outcome().ended_idle;
    ended.ended_on_shutdown = reported && reported->Outcome().ended_on_shutdown;
    if (attempt && attempt->parts->context) {
      ended.spawned_child_keys = attempt->parts->context->context.housekeeping.SpawnedChildKeys();
    }
    ended.failure = std::move(failure);
    ended.left_lines = reported && reported->Outcome().left_lines;
    owner_.OnAttemptEnded(ended);
  } catch (const std::exception& failure) {
    Log(entry, recorder_log::kLogOwnerTellFailed, entry.source.Key(), failure.what());
  }
}

boost::asio::awaitable<bool> RecorderHost::DelayWithBeatsAsync(std::chrono::nanoseconds delay, const Entry& entry) {
  ClaimBeat claim(claims_, transport_, entry.source.Key(), true);
  for (const std::chrono::nanoseconds slice : HeartbeatSlices(delay, kBeatSlice)) {
    claim.Beat();
    if (!co_await time_.Wait(slice, entry.run.Token())) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<RecorderHost::AttemptEnd> RecorderHost::RunAttemptAsync(const std::shared_ptr<Entry>& entry,
                                                                               std::shared_ptr<Attempt>& attempt,
                                                                               Clock::SteadyTime started) {
  const std::string key = entry->source.Key();
  AttemptEnd end;
  std::shared_ptr<TranscriptRecorder> recorder = attempt->recorder;
  std::optional<Error> failure;
  std::shared_ptr<Operation> operation = Start("recorder " + key, recorder->RunAsync(entry->run.Token()));
  if (!co_await EndsBeatingAsync(*operation, *attempt, *entry)) {
    end.stopping = entry->run.IsCancelled() || recorder->Stopping().IsCancelled();
    const bool ends = entry->abandoned;
    failure = Supersede(*entry, attempt, operation,
                        ends           ? "it ends here"
                        : end.stopping ? "it drains once"
                                       : "another attempt takes over");
    ReportAttempt(*entry, attempt, ends, failure, true);
    end.last = ends;
    if (ends) co_return end;
  } else {
    failure = operation->failure;
    const bool stopped = entry->run.IsCancelled() || recorder->Stopping().IsCancelled();
    if (failure && failure->IsCancelled() && stopped) failure.reset();
    end.connected = recorder->Connected();
    end.ran = time_.SteadyNow() - started;
    end.stopping = stopped;
    if (!failure && !end.stopping && !recorder->Claim().Lost()) {
      failure = Error::Make(ErrorReason::kInvalidOperation, "its loop ended with nothing stopping it");
    }
    if (failure) {
      Log(*entry, recorder_log::kLogAttemptFailed, key,
          recorder->Claim().Lost() ? "lost its claim, so it ends here"
          : end.stopping           ? "is stopping, so it drains once"
                                   : "will retry",
          failure->message);
    }
    if (recorder->Claim().Lost()) {
      recorder->Dispose();
      ReportAttempt(*entry, attempt, true, failure, false);
      end.last = true;
      co_return end;
    }
    if (!failure && end.connected) {
      std::optional<Error> drained = co_await FinishRecorderAsync(entry, attempt);
      const bool superseded = attempt->parts->liveness->Superseded();
      if (!superseded) recorder->Dispose();
      ReportAttempt(*entry, attempt, true, drained, superseded);
      end.last = true;
      co_return end;
    }
    recorder->Dispose();
    ReportAttempt(*entry, attempt, false, failure, false);
  }
  attempt.reset();
  co_return end;
}

void RecorderHost::CreateNextAttempt(const std::shared_ptr<Entry>& entry, std::shared_ptr<Attempt>& attempt) {
  try {
    attempt = Create(entry);
  } catch (const std::exception& failure) {
    Log(*entry, recorder_log::kLogAttemptUnprepared, entry->source.Key(), failure.what());
    attempt.reset();
    ReportAttempt(*entry, nullptr, false, Error::Make(ErrorReason::kInvalidOperation, failure.what()), false);
  }
}

boost::asio::awaitable<void> RecorderHost::RunAsync(std::shared_ptr<Entry> entry, std::shared_ptr<Attempt> attempt) {
  std::chrono::nanoseconds delay = kFirstDelay;
  while (true) {
    const Clock::SteadyTime started = time_.SteadyNow();
    AttemptEnd end{.stopping = entry->run.IsCancelled()};
    if (attempt) {
      end = co_await RunAttemptAsync(entry, attempt, started);
      if (end.last) break;
    }
    if (end.stopping) {
      co_await DrainOnceAsync(entry);
      break;
    }
    if (end.connected && end.ran >= kLongLived) delay = kFirstDelay;
    if (!co_await DelayWithBeatsAsync(delay, *entry)) {
      co_await DrainOnceAsync(entry);
      break;
    }
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kLongestDelay);
    CreateNextAttempt(entry, attempt);
  }
  Remove(entry);
}

boost::asio::awaitable<std::optional<Error>> RecorderHost::FinishRecorderAsync(std::shared_ptr<Entry> entry,
                                                                               std::shared_ptr<Attempt> attempt) {
  if (entry->stop_requested) attempt->recorder->RequestServerStop();
  std::shared_ptr<Operation> operation =
      Start("final drain " + entry->source.Key(), attempt->recorder->FinishAsync(entry->drain.Token()));
  if (!co_await EndsBeatingAsync(*operation, *attempt, *entry)) co_return GiveUpDrain(entry, attempt, operation);
  if (operation->failure) {
    Log(*entry, recorder_log::kLogFinalDrainFailed, entry->source.Key(), operation->failure->message);
    MarkNeedsImport(*entry, "final drain did not complete: " + operation->failure->message);
    co_return operation->failure;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> RecorderHost::DrainOnceAsync(std::shared_ptr<Entry> entry) {
  std::shared_ptr<Attempt> attempt;
  std::optional<Error> failure;
  try {
    attempt = Create(entry);
    if (entry->stop_requested) attempt->recorder->RequestServerStop();
    std::shared_ptr<Operation> operation =
        Start("drain once " + entry->source.Key(), attempt->recorder->DrainOnceAsync(entry->drain.Token()));
    if (!co_await EndsBeatingAsync(*operation, *attempt, *entry)) {
      failure = GiveUpDrain(entry, attempt, operation);
    } else if (operation->failure) {
      failure = operation->failure;
    }
  } catch (const std::exception& thrown) {
    failure = Error::Make(ErrorReason::kInvalidOperation, thrown.what());
  }
  if (failure && !(attempt && attempt->parts->liveness->Superseded())) {
    Log(*entry, recorder_log::kLogFinalDrainFailed, entry->source.Key(), failure->message);
    MarkNeedsImport(*entry, "final drain did not complete: " + failure->message);
  }
  const bool superseded = attempt && attempt->parts->liveness->Superseded();
  if (!superseded && attempt) attempt->recorder->Dispose();
  ReportAttempt(*entry, attempt, true, failure, superseded);
}

void RecorderHost::Remove(const std::shared_ptr<Entry>& entry) {
  entry->removed = true;
  runs_.Spawn("detach " + entry->source.Key(),
              [](RecorderHost* host, std::shared_ptr<Entry> entry) -> boost::asio::awaitable<void> {
                co_await host->DetachAsync(entry->source, entry->context ? &*entry->context : nullptr, false);
              }(this, entry));
  if (const auto found = entries_.find(entry->source.Key()); found != entries_.end() && found->second == entry) {
    entries_.erase(found);
  }
  entry->done.TrySet(Done{});
}

bool RecorderHost::StillHeld(const std::string& key) const {
  const auto found = entries_.find(key);
  return found != entries_.end() && !found->second->removed;
}

boost::asio::awaitable<bool> RecorderHost::DetachAsync(RecordingSource source, const OwnedRecorderContext* context,
                                                       bool only_when_gone) {
  // The check and the start of the detach happen in one loop turn, so a
  // source added again for the key is never detached by an older run.
  if (only_when_gone && StillHeld(source.Key())) co_return false;
  TimeLimit limit = co_await TimeLimit::Start(time_, kDetachBound, CancelToken());
  Result<void> detached = co_await transport_.DetachAsync(source, limit.Token());
  if (!detached && context) {
    GuardedRecorderLog(&context->context.log)
        .Log(detached.error().IsCancelled() && !limit.Expired() ? recorder_log::kLogDetachCutShort
                                                                : recorder_log::kLogDetachFailed,
             source.Key(), detached.error().message);
  }
  co_return true;
}

boost::asio::awaitable<void> RecorderHost::DetachOnceLandedAsync(RecordingSource source, Completion<int32_t> connect) {
  co_await connect.Wait();
  const auto found = entries_.find(source.Key());
  std::optional<OwnedRecorderContext> context;
  if (found != entries_.end() && found->second->context) context.emplace(*found->second->context);
  if (!co_await DetachAsync(source, context ? &*context : nullptr, true) && context) {
    GuardedRecorderLog(&context->context.log).Log(recorder_log::kLogLateConnectKept, source.Key());
  }
}

void RecorderHost::MarkNeedsImport(const Entry& entry, const std::string& reason) {
  if (entry.abandoned || !entry.context) return;
  const RecorderServer& server = entry.context->context.server;
  try {
    const ConfigRoot root(server.config_root);
    GuardedRecorderLog failures(&entry.context->context.log);
    TranscriptSpool spool(SpoolPartition::Server(root.Path("transcript-spool"), server.url), time_, failures,
                          entry.context->context.writes);
    if (!spool.MarkNeedsImport(entry.source.session_id, reason)) {
      Log(entry, recorder_log::kLogImportMarkFailed, entry.source.Key());
    }
  } catch (const std::exception& failure) {
    Log(entry, recorder_log::kLogImportMarkThrew, entry.source.Key(), failure.what());
  }
}

boost::asio::awaitable<bool> RecorderHost::EndsWithinAsync(std::vector<Completion<Done>> operations,
                                                           std::chrono::nanoseconds bound, CancelToken cancel) {
  TimeLimit limit = co_await TimeLimit::Start(time_, std::max(bound, std::chrono::nanoseconds::zero()), cancel);
  for (Completion<Done>& operation : operations) {
    if (!co_await operation.Wait(limit.Token())) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> RecorderHost::StopAllAsync(std::chrono::nanoseconds bound, CancelToken cancel) {
  // Refuses new sources from the call on, not from the task's first step.
  stopping_all_ = true;
  std::vector<std::shared_ptr<Entry>> snapshot;
  for (const auto& [key, entry] : entries_) snapshot.push_back(entry);
  return StopEntriesAsync(std::move(snapshot), bound, std::move(cancel));
}

boost::asio::awaitable<void> RecorderHost::StopEntriesAsync(std::vector<std::shared_ptr<Entry>> snapshot,
                                                            std::chrono::nanoseconds bound, CancelToken cancel) {
  const Clock::SteadyTime started = time_.SteadyNow();
  std::vector<Completion<Done>> all;
  for (const auto& entry : snapshot) all.push_back(entry->done);
  const std::chrono::nanoseconds grace =
      bound / 2 < kLongestGrace ? bound / 2 : std::chrono::nanoseconds(kLongestGrace);
  for (const auto& entry : snapshot) {
    entry->stop_requested = true;
    CancelOffThread(entry->run, executor_);
  }
  if (co_await EndsWithinAsync(all, bound - grace, cancel)) co_return;
  for (const auto& entry : snapshot) CancelOffThread(entry->drain, executor_);
  if (co_await EndsWithinAsync(all, bound - (time_.SteadyNow() - started), cancel)) co_return;
  for (const auto& entry : snapshot) {
    if (entry->done.IsDone() || !entry->context) continue;
    Log(*entry, recorder_log::kLogShutdownUnfinished, entry->source.Key());
    MarkNeedsImport(*entry, "shutdown bound passed before the final drain finished");
  }
}

boost::asio::awaitable<void> RecorderHost::CloseAsync() { co_await runs_.Stop(); }

}  // namespace drav
