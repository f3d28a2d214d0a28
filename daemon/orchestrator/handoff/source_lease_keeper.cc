/*
 * Renews a lease on a timer and lets the renewal loop, the confirmations and an optional process
 * watch share one State through a shared_ptr, so each coroutine can outlast the keeper. The loop
 * runs until it is cancelled or a renewal fails, and a failure marks the lease lost for good.
 * Either DisposeAsync ends the lease, or KeepUntilExit passes that duty to the watch. Both go
 * through EndAsync, which stops the loop before it ends the lease.
 */
#include "daemon/orchestrator/handoff/source_lease_keeper.h"

#include <algorithm>

#include "core/async/spawn.h"
#include "core/process/process_identity.h"
#include "core/process/process_start_token.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"

namespace drav {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool StartTokenOwnership::StillOurs(int32_t pid, const std::string& identity) const {
  if (!ProcessIdentity::IsAlive(pid)) return false;
  if (pid <= 0) return true;
  // An unknown match (nullopt) counts as ours, so missing evidence does not make the watch end the
  // lease of a running process.
  return ProcessStartToken::Matches(pid, identity) != std::optional<bool>(false);
}

// The default 20 s interval gives 10 s by both bounds; a 6 s interval gives 3 s.
std::chrono::nanoseconds SourceLeaseSettings::RenewTimeout() const {
  return std::min<std::chrono::nanoseconds>(renew_interval / 2, 10s);
}

std::chrono::nanoseconds SourceLeaseSettings::ExitPoll() const {
  return std::min<std::chrono::nanoseconds>(renew_interval, 1s);
}

// Shared with the renewal loop and a handed-over watch, which may outlive
// the keeper's owner.
struct SourceLeaseKeeper::State {
  State(asio::any_io_executor executor, HandoffTakeovers& leases, const IProcessOwnership& ownership,
        const Clock& clock, SourceLeaseSettings settings, CancelToken daemon_stop, std::string token,
        std::string session, Logger logger)
      : executor(executor),
        leases(leases),
        ownership(ownership),
        clock(clock),
        settings(settings),
        daemon_stop(std::move(daemon_stop)),
        token(std::move(token)),
        session(std::move(session)),
        logger(std::move(logger)),
        renewal_done(executor) {}

  asio::any_io_executor executor;
  // The State does not own these three; they must outlive the renewal loop and the watch, not just
  // the keeper.
  HandoffTakeovers& leases;
  const IProcessOwnership& ownership;
  const Clock& clock;
  SourceLeaseSettings settings;
  CancelToken daemon_stop;
  std::string token;
  std::string session;
  Logger logger;
  CancelSource cancel;
  Completion<Done> renewal_done;
  std::atomic<bool> lost{false};
  // Goes from 0 to 1 once and never back; from then on only the watch may end the lease.
  std::atomic<int32_t> handed_over{0};
  bool ended = false;

  // The loop and ConfirmAsync can both find the loss; the exchange lets only the first of them log
  // it.
  void MarkLost() {
    if (!lost.exchange(true, std::memory_order_acq_rel)) logger.Log(kLogSourceLeaseLost, session);
  }
};

SourceLeaseKeeper::SourceLeaseKeeper(asio::any_io_executor executor, HandoffTakeovers& leases,
                                     const IProcessOwnership& ownership, const Clock& clock,
                                     SourceLeaseSettings settings, CancelToken daemon_stop,
                                     std::string reservation_token, std::string source_session_id, Logger logger)
    : settings_(settings),
      state_(std::make_shared<State>(executor, leases, ownership, clock, settings, std::move(daemon_stop),
                                     std::move(reservation_token), std::move(source_session_id), std::move(logger))) {
  // The destructor stops nothing, so the owner must call DisposeAsync or KeepUntilExit, or the
  // loop goes on renewing.
  Spawn(executor, "SourceLeaseRenewal", RenewLoopAsync(state_));
}

asio::awaitable<void> SourceLeaseKeeper::RenewLoopAsync(std::shared_ptr<State> state) {
  const CancelToken cancel = state->cancel.Token();
  for (;;) {
    // The wait comes first, so the first renewal is sent one full interval after construction.
    if (!co_await state->clock.Wait(state->settings.renew_interval, cancel)) break;
    if (co_await state->leases.RenewOnceAsync(state->token, state->settings.RenewTimeout(), cancel)) continue;
    // A renewal that failed because EndAsync or the watch cancelled it is not a loss.
    if (!cancel.IsCancelled()) state->MarkLost();
    break;
  }
  // EndAsync waits for this, so every way out of the loop must reach it.
  state->renewal_done.TrySet(Done{});
}

bool SourceLeaseKeeper::Lost() const { return state_->lost.load(std::memory_order_acquire); }

asio::awaitable<bool> SourceLeaseKeeper::ConfirmAsync() {
  if (state_->lost.load(std::memory_order_acquire)) co_return false;
  if (co_await state_->leases.RenewOnceAsync(state_->token, settings_.RenewTimeout(), state_->cancel.Token())) {
    co_return true;
  }
  // One failed try is enough, and no later successful renewal clears the mark.
  state_->MarkLost();
  co_return false;
}

asio::awaitable<void> SourceLeaseKeeper::EndAsync(std::shared_ptr<State> state) {
  if (state->ended) co_return;
  state->ended = true;
  // The loop is cancelled and awaited before the end is sent, so none of its renewals can follow
  // the end of the lease.
  state->cancel.Cancel();
  (void)co_await state->renewal_done.Wait();
  co_await state->leases.EndLeaseAsync(state->token);
}

asio::awaitable<void> SourceLeaseKeeper::DisposeAsync() {
  if (state_->handed_over.load(std::memory_order_acquire) != 0) co_return;
  co_await EndAsync(state_);
}

void SourceLeaseKeeper::KeepUntilExit(ProcessEvidence process) {
  int32_t expected = 0;
  if (!state_->handed_over.compare_exchange_strong(expected, 1)) return;
  Spawn(state_->executor, "SourceLeaseWatch", WatchAsync(state_, std::move(process)));
}

asio::awaitable<void> SourceLeaseKeeper::WatchAsync(std::shared_ptr<State> state, ProcessEvidence process) {
  Clock::SteadyTime last_renewal = state->clock.SteadyNow();
  for (;;) {
    if (state->daemon_stop.IsCancelled()) {
      // The renewals stop; the lease runs out on the server.
      state->cancel.Cancel();
      // Returns without EndAsync, so the server is not told that the lease is over while the
      // process may still run.
      co_return;
    }
    if (!state->ownership.StillOurs(process.pid, process.start_token)) {
      co_await EndAsync(state);
      co_return;
    }
    // After a loss the watch asks again itself, at most once per interval: by default it looks at
    // the process every second but renews only every 20 s. The answer is ignored, as the process
    // keeps its watch either way.
    if (state->lost.load(std::memory_order_acquire) &&
        state->clock.SteadyNow() - last_renewal >= state->settings.renew_interval) {
      (void)co_await state->leases.RenewOnceAsync(state->token, state->settings.RenewTimeout(), state->daemon_stop);
      last_renewal = state->clock.SteadyNow();
    }
    (void)co_await state->clock.Wait(state->settings.ExitPoll(), state->daemon_stop);
  }
}

}  // namespace drav
