/*
 * Hands out a fixed number of permits among coroutines on different executors. A caller takes a
 * free permit at once or queues a sleeper and suspends; Release() gives the permit straight to the
 * front sleeper. The owner's mutex guards both the queue and the sleeper's flags, while the ring
 * only prompts the sleeping coroutine to look at those flags again.
 */
#include "core/async/async_gate.h"

#include "core/async/event.h"

namespace drav {

namespace asio = boost::asio;

namespace async_detail {

struct Sleeper {
  explicit Sleeper(const asio::any_io_executor& executor) : ring(std::make_shared<Event>(executor)) {}
  std::shared_ptr<Event> ring;
  bool woken = false;      // under the owner's mutex
  bool cancelled = false;  // under the owner's mutex
};

std::shared_ptr<Sleeper> MakeSleeper(const asio::any_io_executor& executor) {
  return std::make_shared<Sleeper>(executor);
}

void Wake(const std::shared_ptr<Sleeper>& sleeper) {
  sleeper->woken = true;
  Event::SetFromAnyThread(sleeper->ring);
}

bool Woken(const Sleeper& sleeper) { return sleeper.woken; }

asio::awaitable<bool> Sleep(std::shared_ptr<Sleeper> sleeper, std::mutex& mutex, CancelToken cancel) {
  // The flag is set under the mutex before the ring, so the loop below finds the reason once it
  // resumes.
  CancelRegistration registration = cancel.OnCancel([sleeper, &mutex] {
    {
      std::lock_guard lock(mutex);
      sleeper->cancelled = true;
    }
    Event::SetFromAnyThread(sleeper->ring);
  });
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Tested before the cancellation: a sleeper that was both woken and cancelled already owns
      // its turn, and answering false would lose it.
      if (sleeper->woken) co_return true;
      if (sleeper->cancelled) co_return false;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(mutex);
      co_return sleeper->woken;
    }
    co_await sleeper->ring->Wait();
  }
}

}  // namespace async_detail

AsyncGate::Permit& AsyncGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void AsyncGate::Permit::Release() {
  // Clearing the pointer first makes a second call harmless, such as an explicit Release()
  // followed by the destructor.
  if (AsyncGate* gate = std::exchange(gate_, nullptr)) gate->Release();
}

asio::awaitable<std::optional<AsyncGate::Permit>> AsyncGate::EnterAsync(CancelToken cancel) {
  if (!co_await Acquire(std::move(cancel))) co_return std::nullopt;
  co_return Permit(this);
}

asio::awaitable<bool> AsyncGate::Acquire(CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<async_detail::Sleeper> sleeper;
  {
    std::lock_guard lock(mutex_);
    // The empty-line test keeps a newcomer from overtaking waiters. A free permit is taken even
    // when `cancel` is already cancelled.
    if (held_ < permits_ && waiters_.empty()) {
      ++held_;
      co_return true;
    }
    if (cancel.IsCancelled()) co_return false;
    sleeper = async_detail::MakeSleeper(executor);
    waiters_.push_back(sleeper);
  }
  if (co_await async_detail::Sleep(sleeper, mutex_, std::move(cancel))) co_return true;
  // Sleep() let go of the mutex before answering false, so a Release() may have come in between;
  // the flag is read again before leaving the line.
  std::lock_guard lock(mutex_);
  // Release() took the waiter off the line when it handed the gate over.
  if (async_detail::Woken(*sleeper)) co_return true;
  waiters_.erase(sleeper);
  co_return false;
}

bool AsyncGate::TryAcquire() {
  std::lock_guard lock(mutex_);
  if (held_ >= permits_ || !waiters_.empty()) return false;
  ++held_;
  return true;
}

void AsyncGate::Release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    if (held_ > 0) --held_;
    return;
  }
  // `held_` stays as it is on a handover: with one permit and one waiter it remains 1, and the
  // woken coroutine must not count itself again.
  std::shared_ptr<async_detail::Sleeper> next = std::move(waiters_.front());
  waiters_.pop_front();
  async_detail::Wake(next);  // the gate passes to it directly
}

bool AsyncGate::IsFree() const {
  std::lock_guard lock(mutex_);
  return held_ < permits_;
}

size_t AsyncGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace drav
