/*
 * Keeps the contexts of evaluation runs by run id and gives them up when they are removed,
 * replaced, or unused for longer than kIdleLimit. An entry ends in two steps: Retire marks it and
 * cancels its token, and Release follows at once or, with leases still out, when the last one
 * ends. State::mutex guards the map and Entry::mutex an entry's counters and flags; the entry lock
 * may be taken under the map lock, never the other way round, and Retire is called with neither
 * held. Evidence setups are given back by spawned tasks, which DisposeAsync waits for up to a
 * limit.
 */
#include "daemon/eval/eval_context_cache.h"

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "core/async/change_signal.h"
#include "core/async/spawn.h"
#include "eval/evidence_run_context.h"
#include "eval/evidence_scope_client.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogCancelNotObserved{3314101, LogLevel::kWarning, "LogEvalCancelNotObserved",
                                           "A phase of eval {RunId} failed to observe its cancellation\n{Error}"};
constexpr LogMessage kLogScopeReleaseFailed{3314102, LogLevel::kWarning, "LogEvalScopeReleaseFailed",
                                            "Eval {RunId}: {Failure}"};
constexpr LogMessage kLogGiveBackUnfinished{
    3314103, LogLevel::kWarning, "LogEvalGiveBackUnfinished",
    "Evaluation runs not given back within {Seconds} s of the stop: {Count}; their holds lapse on the server"};

// The address of the held object, so two contexts match when they share the object and not when
// their contents are equal.
const void* IdentityOf(const EvalContextCache::Context& context) {
  return std::visit([](const auto& held) -> const void* { return held.get(); }, context);
}

}  // namespace

struct EvalContextCache::Entry {
  std::string run_id;
  Context context;
  std::optional<HttpClient> client;
  CancelSource cancellation;
  std::mutex mutex;
  int32_t lease_count = 0;
  bool retired = false;
  bool released = false;
  std::chrono::system_clock::time_point last_touched;

  // Under `mutex`.
  bool ClaimRelease() {
    // True for one caller, who must then call Release. With two leases out, Retire gets false, the
    // first EndLease leaves 1 and gets false, and the second leaves 0 and gets true.
    if (!retired || lease_count > 0 || released) return false;
    released = true;
    return true;
  }
  bool TryTouch(std::chrono::system_clock::time_point now, bool lease) {
    // Checking `retired` and counting the lease under one lock means a lease is either counted
    // before the retirement, which puts off the release, or refused.
    const std::lock_guard lock(mutex);
    if (retired) return false;
    last_touched = now;
    if (lease) ++lease_count;
    return true;
  }
};

struct EvalContextCache::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor on, const Clock& time, Logger log)
      : executor(std::move(on)), clock(time), logger(std::move(log)) {}

  asio::any_io_executor executor;
  const Clock& clock;
  Logger logger;
  CancelSource sweep_stop;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  // Evidence setups stored and not given back yet; `given_back` pulses at
  // each give-back.
  std::atomic<int32_t> evidence_out{0};
  ChangeSignal given_back;

  void Release(const std::shared_ptr<Entry>& entry) {
    if (auto* setup = std::get_if<Evidence>(&entry->context)) {
      // The give-back runs on its own (only the stop waits for it, through
      // `given_back`); the client goes after it.
      Spawn(executor, "eval setup release",
            [](std::shared_ptr<State> self, Evidence held, std::optional<HttpClient> client,
               std::string run_id) -> asio::awaitable<void> {
              Result<void> released = co_await held->DisposeAsync();
              if (std::optional<std::string> failure = held->Scope().release_failure()) {
                self->logger.Log(kLogScopeReleaseFailed, run_id, *failure);
              }
              if (!released) self->logger.Log(kLogScopeReleaseFailed, run_id, released.error().message);
              held.reset();
              client.reset();
              // Comes after setup and client are let go, and before the pulse, because
              // DisposeAsync reads the count again when the pulse wakes it.
              --self->evidence_out;
              self->given_back.Pulse();
            }(shared_from_this(), *setup, std::move(entry->client), entry->run_id));
      return;
    }
    entry->client.reset();
  }

  // Retires `entry` unconditionally (no `now`) or when idle past the limit;
  // true when it is retired.
  bool Retire(const std::shared_ptr<Entry>& entry, std::optional<std::chrono::system_clock::time_point> now) {
    bool claimed = false;
    {
      const std::lock_guard lock(entry->mutex);
      if (entry->retired) return true;
      // With a `now`, a leased entry stays however old it is, and an idle time of exactly
      // kIdleLimit is not yet enough. Without one, leases do not prevent the retirement.
      if (now && !(entry->lease_count <= 0 && *now - entry->last_touched > kIdleLimit)) return false;
      entry->retired = true;
      claimed = entry->ClaimRelease();
    }
    // Outside the entry's lock, because cancelling can run callbacks that end a lease, and
    // EndLease takes the same mutex. A callback that throws must not keep the release below from
    // happening.
    try {
      entry->cancellation.Cancel();
    } catch (const std::exception& failure) {
      logger.Log(kLogCancelNotObserved, entry->run_id, failure.what());
    }
    if (claimed) Release(entry);
    return true;
  }

  void EndLease(const std::shared_ptr<Entry>& entry) {
    bool claimed = false;
    {
      const std::lock_guard lock(entry->mutex);
      --entry->lease_count;
      // Idle time counts from the end of the lease, so a run leased for longer than kIdleLimit is
      // not swept as soon as it comes back.
      entry->last_touched = clock.UtcNow();
      claimed = entry->ClaimRelease();
    }
    if (claimed) Release(entry);
  }

  void EraseExact(const std::string& run_id, const std::shared_ptr<Entry>& entry) {
    const std::lock_guard lock(mutex);
    auto found = entries.find(run_id);
    // The pointer is compared as well: since the retirement, Put may have stored a new entry under
    // this id, which must stay.
    if (found != entries.end() && found->second == entry) entries.erase(found);
  }

  std::shared_ptr<Entry> Live(const std::string& run_id, std::chrono::system_clock::time_point now) {
    std::shared_ptr<Entry> entry;
    {
      const std::lock_guard lock(mutex);
      auto found = entries.find(run_id);
      if (found == entries.end()) return nullptr;
      entry = found->second;
    }
    // An overdue entry is retired on lookup, without waiting for the sweep. The returned one can
    // still be retired before the caller uses it, so callers check TryTouch.
    if (Retire(entry, now)) {
      EraseExact(run_id, entry);
      return nullptr;
    }
    return entry;
  }

  static asio::awaitable<void> SweepLoopAsync(std::weak_ptr<State> weak, const Clock& clock, CancelToken stop) {
    while (co_await clock.Wait(kSweepPeriod, stop)) {
      // Locked only for one round, so the sweep does not keep State alive while it waits; that is
      // also why the clock is passed separately.
      std::shared_ptr<State> state = weak.lock();
      if (!state) co_return;
      state->SweepOnce();
    }
  }

  void SweepOnce() {
    const auto now = clock.UtcNow();
    std::vector<std::pair<std::string, std::shared_ptr<Entry>>> snapshot;
    {
      const std::lock_guard lock(mutex);
      snapshot.assign(entries.begin(), entries.end());
    }
    for (const auto& [run_id, entry] : snapshot) {
      if (Retire(entry, now)) EraseExact(run_id, entry);
    }
  }
};

EvalContextCache::EvidenceRunLease::EvidenceRunLease(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

EvalContextCache::EvidenceRunLease::EvidenceRunLease(EvidenceRunLease&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::move(other.entry_)) {}

EvalContextCache::EvidenceRunLease::~EvidenceRunLease() { Dispose(); }

EvidenceRunSetup& EvalContextCache::EvidenceRunLease::Setup() const { return *std::get<Evidence>(entry_->context); }

const EvalContextCache::Evidence& EvalContextCache::EvidenceRunLease::Shared() const {
  return std::get<Evidence>(entry_->context);
}

CancelToken EvalContextCache::EvidenceRunLease::Cancelled() const { return entry_->cancellation.Token(); }

void EvalContextCache::EvidenceRunLease::Dispose() {
  // Empty after a first Dispose or a move, so a lease is counted down once. Setup, Shared and
  // Cancelled need it non-empty.
  if (!entry_) return;
  std::shared_ptr<Entry> entry = std::move(entry_);
  state_->EndLease(entry);
}

EvalContextCache::EvalContextCache(asio::any_io_executor executor, const Clock& clock, Logger logger)
    : state_(std::make_shared<State>(std::move(executor), clock, std::move(logger))) {
  Spawn(state_->executor, "eval context sweep", State::SweepLoopAsync(state_, clock, state_->sweep_stop.Token()));
}

EvalContextCache::~EvalContextCache() { state_->sweep_stop.Cancel(); }

void EvalContextCache::Put(const std::string& run_id, Context context, std::optional<HttpClient> client) {
  auto entry = std::make_shared<Entry>();
  entry->run_id = run_id;
  entry->context = std::move(context);
  entry->client = std::move(client);
  const auto now = state_->clock.UtcNow();
  entry->last_touched = now;
  const bool evidence = std::holds_alternative<Evidence>(entry->context);
  std::shared_ptr<Entry> replaced;
  {
    const std::lock_guard lock(state_->mutex);
    auto [found, added] = state_->entries.try_emplace(run_id, entry);
    if (!added) {
      // Storing the same context again refreshes its entry and keeps the entry's client and
      // leases. If the touch fails, that entry has been retired meanwhile and the new one takes
      // its place.
      if (IdentityOf(found->second->context) == IdentityOf(entry->context) && found->second->TryTouch(now, false)) {
        return;
      }
      replaced = std::exchange(found->second, entry);
    }
    // Counted before the map lock is released: otherwise another thread could remove the entry and
    // its give-back could take the count from 0 to -1.
    if (evidence) ++state_->evidence_out;
  }
  if (replaced) state_->Retire(replaced, std::nullopt);
}

EvalContextCache::Legacy EvalContextCache::Get(const std::string& run_id) {
  std::optional<LegacyRun> run = GetLegacyRun(run_id);
  return run ? run->context : nullptr;
}

std::optional<EvalContextCache::LegacyRun> EvalContextCache::GetLegacyRun(const std::string& run_id) {
  const auto now = state_->clock.UtcNow();
  std::shared_ptr<Entry> entry = state_->Live(run_id, now);
  // No lease is taken, so the run can be retired while the caller works on it; the returned token
  // then reports it.
  if (!entry || !entry->TryTouch(now, false)) return std::nullopt;
  const Legacy* legacy = std::get_if<Legacy>(&entry->context);
  if (!legacy) return std::nullopt;
  return LegacyRun{.context = *legacy, .cancelled = entry->cancellation.Token()};
}

std::optional<EvalContextCache::EvidenceRunLease> EvalContextCache::LeaseEvidence(const std::string& run_id) {
  const auto now = state_->clock.UtcNow();
  std::shared_ptr<Entry> entry = state_->Live(run_id, now);
  if (!entry || !std::holds_alternative<Evidence>(entry->context)) return std::nullopt;
  if (!entry->TryTouch(now, true)) return std::nullopt;
  return EvidenceRunLease(state_, std::move(entry));
}

void EvalContextCache::Remove(const std::string& run_id) {
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard lock(state_->mutex);
    auto found = state_->entries.find(run_id);
    if (found == state_->entries.end()) return;
    entry = std::move(found->second);
    state_->entries.erase(found);
  }
  state_->Retire(entry, std::nullopt);
}

void EvalContextCache::Remove(const std::string& run_id, const Context& context) {
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard lock(state_->mutex);
    auto found = state_->entries.find(run_id);
    // Guards a context stored later under the same id against a caller that still holds the
    // earlier one.
    if (found == state_->entries.end() || IdentityOf(found->second->context) != IdentityOf(context)) return;
    entry = std::move(found->second);
    state_->entries.erase(found);
  }
  state_->Retire(entry, std::nullopt);
}

void EvalContextCache::Sweep() { state_->SweepOnce(); }

void EvalContextCache::Dispose() {
  state_->sweep_stop.Cancel();
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> taken;
  {
    const std::lock_guard lock(state_->mutex);
    taken.swap(state_->entries);
  }
  for (const auto& [run_id, entry] : taken) state_->Retire(entry, std::nullopt);
}

asio::awaitable<void> EvalContextCache::DisposeAsync() {
  Dispose();
  TimeLimit limit = co_await TimeLimit::Start(state_->clock, kStopGiveBackWait, CancelToken{});
  for (;;) {
    // Read before the count. A give-back between the count and the wait moves the version past
    // `seen`, so WaitBeyond returns at once instead of missing it. The count includes setups still
    // under lease.
    const uint64_t seen = state_->given_back.Version();
    if (state_->evidence_out.load() <= 0) co_return;
    if (!co_await state_->given_back.WaitBeyond(seen, limit.Token())) break;
  }
  state_->logger.Log(kLogGiveBackUnfinished,
                     std::chrono::duration_cast<std::chrono::seconds>(kStopGiveBackWait).count(),
                     state_->evidence_out.load());
}

}  // namespace drav
