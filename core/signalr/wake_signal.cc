/*
 * Lets coroutines sleep until told, using a timer that never expires by itself and is cancelled to
 * wake them, with a plain flag, unguarded by a lock, remembering a signal that comes before the
 * wait.
 */
#include "core/signalr/wake_signal.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav::signalr {

namespace asio = boost::asio;

OneShotSignal::OneShotSignal(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void OneShotSignal::Set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<bool> OneShotSignal::Wait() {
  while (!set_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before cancellation, so a signal that has been set wins when both arrive together.
    if (set_) break;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

Notifier::Notifier(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Notifier::Notify() {
  pending_ = true;
  timer_.cancel();
}

asio::awaitable<void> Notifier::Wait() {
  if (!pending_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Several notifications before a wait count as one.
  pending_ = false;
}

}  // namespace drav::signalr
